"""The module against the model of tests/support/model.py, on generated input: the readers, the host
rules and the header-token format."""

import base64
import json
import time

import flask
import jwt
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support import model
from support.helpers import READERS, RecordingResponse

from vok_token.token import FlaskToken

PROPERTY = settings(
    max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
APP = flask.Flask("vok_token_model")
URL_ROOT = "http://internal.example:8080/"

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**40), 2**40) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=8,
)
# Text with a lone surrogate, as an escaped "\ud800" decodes: objects holding it cannot be
# written again, and count as no root header.
surrogate_text = st.tuples(st.text(max_size=2), st.integers(0xD800, 0xDFFF).map(chr)).map("".join)
unencodable_headers = st.dictionaries(
    st.text(max_size=4) | surrogate_text,
    json_values | surrogate_text | st.lists(surrogate_text, min_size=1, max_size=2),
    max_size=3,
).map(lambda members: {"login": False, **members})
root_headers = st.one_of(
    json_values,
    st.fixed_dictionaries(
        {}, optional={"login": st.booleans() | st.none() | st.integers(0, 1), "x": json_values}
    ),
    unencodable_headers,
)
label = st.from_regex(r"[A-Za-z0-9_-]{1,12}", fullmatch=True)
hosts = st.one_of(
    st.lists(label, min_size=1, max_size=4).map(".".join),
    st.lists(st.integers(0, 255).map(str), min_size=1, max_size=4).map(".".join),
    st.sampled_from(["[::1]", "[2001:db8::7]", "localhost", "a" * 64 + ".b.c", ""]),
)
forwarded_values = st.one_of(
    st.none(),
    st.tuples(hosts, st.sampled_from(["", ":81", ":65535", ":", ":x", ":123456"])).map("".join),
    st.tuples(
        hosts, st.sampled_from([", d.e.f", ";Path=/x", "; Domain=evil.com", ":@evil.com", "/p", " "])
    ).map("".join),
    st.text(alphabet="ab.:[]-_ ,;@/\t1", max_size=20),
)


def cookie_value(value):
    """The cookie a host writes for `value`: the module's format, or JSON escapes where the
    module's format cannot hold the text."""
    if model.writable(value):
        return model.header_value(value)
    return base64.b64encode(json.dumps(value).encode()).decode()


def request(forwarded=None, **cookies):
    headers = {} if forwarded is None else {"X-Forwarded-Host": forwarded}
    if cookies:
        headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
    return APP.test_request_context("/", base_url=URL_ROOT, headers=headers)


def claim_sets():
    name = st.sampled_from([*model.KIND_NAMES.values(), "other"])
    token_info = st.one_of(
        st.dictionaries(st.sampled_from(["session", "exp", "name"]), json_values, max_size=2)
    )
    return st.fixed_dictionaries(
        {"name": name, "exp": st.sampled_from([int(time.time()) + 3600, 1])},
        optional={
            "user_id": st.text(max_size=6),
            "token_info": token_info,
            "user_profile": st.dictionaries(st.text(max_size=4), json_values, max_size=2),
            "user_acl": st.just([["mail/*", "read"]]),
            "password": st.text(max_size=6),
            "extra": json_values,
        },
    )


@PROPERTY
@given(
    kind=st.sampled_from(list(READERS)),
    claims=claim_sets(),
    key=st.sampled_from([model.KEY, model.OLD_KEY, model.OTHER_KEY]),
    root=st.none() | root_headers,
)
def test_readers_agree_with_the_model(keys, kind, claims, key, root):
    FlaskToken.keys = [model.KEY, model.OLD_KEY]
    token = jwt.encode(claims, key, algorithm="HS512")
    cookies = {} if root is None else {FlaskToken.ROOT_HEADER_TOKEN_NAME: cookie_value(root)}
    with request(**cookies):
        expected = model.reading(kind, token, FlaskToken.keys, {} if root is None else root)
        assert READERS[kind](token) == expected


@PROPERTY
@given(forwarded=forwarded_values)
def test_host_rules_agree_with_the_model(forwarded):
    with request(forwarded):
        assert FlaskToken.get_origin_fqdn() == model.origin(forwarded, URL_ROOT)
        root_domain = FlaskToken.get_root_domain()
        assert root_domain == model.root_domain(forwarded, URL_ROOT)
        resp = RecordingResponse()
        FlaskToken._set_root_header_token(resp, "e30=")
        ((_, keywords),) = resp.calls
        domain = model.cookie_domain(root_domain)
        assert keywords == [("max_age", model.HEADER_MAX_AGE)] + (
            [] if domain is None else [("domain", domain)]
        )


@PROPERTY
@given(
    value=st.one_of(
        json_values.map(model.header_value), st.text(max_size=40), st.binary(max_size=30).map(repr)
    )
)
def test_header_readers_agree_with_the_model(value):
    with request(**{FlaskToken.APP_HEADER_TOKEN_NAME: "e30="}):
        assert FlaskToken.get_app_header_token(value) == (model.decoded_header(value) if value else {})
        assert FlaskToken.get_root_header_token(value) == (model.decoded_header(value) if value else {})


@PROPERTY
@given(root=root_headers, flag=st.booleans())
def test_login_switches_agree_with_the_model(root, flag):
    switch = FlaskToken.active_root_header_token if flag else FlaskToken.remove_root_header_token
    with request("a.example.org", **{FlaskToken.ROOT_HEADER_TOKEN_NAME: cookie_value(root)}):
        resp = RecordingResponse()
        switch(resp)
    expected = model.switched_root_header(root, flag)
    if expected is None:
        assert resp.calls == []
    else:
        ((args, _),) = resp.calls
        assert model.decoded_header(args[1]) == expected


@pytest.mark.parametrize(
    "settings_", [{"login": True, "root_menu": {}}, {"app_name": "Zoë", "app_menu": {"a": "/"}}]
)
def test_the_model_writes_what_the_module_writes(request_context, settings_):
    resp = RecordingResponse()
    FlaskToken._set_root_header_token(resp, model.header_value(settings_))
    assert FlaskToken.get_root_header_token(resp.calls[0][0][1]) == settings_


UNWRITABLE_ROOT_HEADERS = [
    {"x": "\ud800"},
    {"login": False, "\udc80": 1},
    {"login": True, "root_menu": {"mail": {"url": "https://mail.example.org", "title": "\udfff"}}},
]


@pytest.mark.parametrize("root", UNWRITABLE_ROOT_HEADERS)
def test_a_root_header_that_cannot_be_written_back_counts_as_none(keys, root):
    with request("a.example.org", **{FlaskToken.ROOT_HEADER_TOKEN_NAME: model.header_value(root)}):
        token = FlaskToken.generate_refresh_token("alice", {})
        assert FlaskToken.parse_refresh_token(token) == model.reading("refresh", token, FlaskToken.keys, root)
        for flag, switch in (
            (False, FlaskToken.remove_root_header_token),
            (True, FlaskToken.active_root_header_token),
        ):
            resp = RecordingResponse()
            switch(resp)
            ((args, _),) = resp.calls
            assert model.decoded_header(args[1]) == model.switched_root_header(root, flag)
