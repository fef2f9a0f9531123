"""The root header token: menu, login flag and cookie domain."""

import json

import flask
import pytest
from support.helpers import UNENCODABLE_HEADERS, RecordingResponse, header_json, set_cookies
from support.model import header_value

from vok_token.token import FlaskToken

MAX_AGE = 67108864


def written_settings(resp):
    ((args, _),) = resp.calls
    return json.loads(header_json(args[1]))


def test_menu_links_every_app_under_the_root_domain(request_with):
    request_with("portal.example.org")
    resp = RecordingResponse()
    assert FlaskToken.set_root_header_token(resp, {"apps": ["mail", "wiki", "mail"], "other": 1}) is None
    ((args, keywords),) = resp.calls
    assert args[0] == "vok_root_header_token"
    assert keywords == [("max_age", MAX_AGE), ("domain", "example.org")]
    assert header_json(args[1]) == (
        '{"login": true, "root_menu": {'
        '"mail": {"url": "https://mail.example.org", "title": "mail"}, '
        '"wiki": {"url": "https://wiki.example.org", "title": "wiki"}}, '
        '"root_search": null, "root_status": {}}'
    )


@pytest.mark.parametrize(
    "forwarded_host, address",
    [
        (None, "internal"),  # no proxy header: the host is its own root domain
        ("192.0.2.7", "192.0.2.7"),  # an address is its own root domain, with or without a port
        ("192.0.2.7:81", "192.0.2.7:81"),
        ("[2001:db8::7]:8443", "[2001:db8::7]:8443"),
    ],
)
def test_on_the_root_domain_itself_every_app_gets_its_address(request_with, forwarded_host, address):
    request_with(forwarded_host)
    resp = RecordingResponse()
    FlaskToken.set_root_header_token(resp, {"apps": ["mail", "wiki"]})
    menu = written_settings(resp)["root_menu"]
    assert menu == {
        "mail": {"url": f"https://{address}", "title": "mail"},
        "wiki": {"url": f"https://{address}", "title": "wiki"},
    }


@pytest.mark.parametrize("user_info", [{}, {"apps": []}])
def test_no_apps_gives_an_empty_menu_before_any_origin_lookup(request_with, user_info):
    request_with("a.example.org")
    events = []

    class Sub(FlaskToken):
        @classmethod
        def get_origin_fqdn(cls):
            events.append("origin")
            return super().get_origin_fqdn()

        @classmethod
        def _set_root_header_token(cls, resp, token_value):
            events.append("write")
            return super()._set_root_header_token(resp, token_value)

    resp = RecordingResponse()
    Sub.set_root_header_token(resp, user_info)
    assert written_settings(resp) == {"login": True, "root_menu": {}, "root_search": None, "root_status": {}}
    assert events[0] == "write"


@pytest.mark.parametrize(
    "forwarded_host, base_url, domain",
    [
        (None, "http://localhost/", None),
        ("192.0.2.7", "http://internal/", None),
        ("app.b2", "http://internal/", "app.b2"),
        ("a.b2c3", "http://internal/", "a.b2c3"),
        ("a.b.c:81", "http://internal/", "b.c:81"),  # the framework writes the Domain without the port
        ("a.example.org", "http://internal/", "example.org"),
        ("a.b.12", "http://internal/", None),
        ("a.b.", "http://internal/", "b."),
        # Addresses and localhost with a port: host-only, as without one.
        (None, "http://localhost:5000/", None),
        (None, "http://127.0.0.1:5000/", None),
        (None, "http://[::1]:5000/", None),
        ("[2001:db8::7]", "http://internal/", None),
        ("192.0.2.7:81", "http://internal/", None),  # root domain 192.0.2.7:81
        ("1.2.3:81", "http://internal/", None),
        ("a.2.7:81", "http://internal/", None),  # root domain 2.7:81, numeric last label
        ("single", "http://internal/", None),  # an empty root domain is no Domain
    ],
)
def test_cookie_domain_rule(request_with, forwarded_host, base_url, domain):
    request_with(forwarded_host, base_url)
    resp = RecordingResponse()
    FlaskToken._set_root_header_token(resp, "e30=")
    expected = [("max_age", MAX_AGE)] + ([] if domain is None else [("domain", domain)])
    assert resp.calls == [(("vok_root_header_token", "e30="), expected)]


@pytest.mark.parametrize(
    "host", ["localhost:5000", "127.0.0.1:5000", "[::1]:5000", "x" * 64 + ".example.org"]
)
def test_a_real_response_gets_a_host_only_cookie_on_addresses_and_unusable_names(app, host):
    # Werkzeug would write Domain=[ for the IPv6 address and cannot encode a 64-character label.
    with app.test_request_context("/", headers={"Host": host}):
        resp = flask.Response()
        FlaskToken.set_root_header_token(resp, {"apps": ["wiki"]})
    ((name, _, attributes),) = set_cookies(resp)
    assert name == "vok_root_header_token"
    assert "domain" not in attributes


def test_a_real_response_carries_the_shared_cookie(request_with):
    request_with("portal.example.org")
    resp = flask.Response()
    FlaskToken.set_root_header_token(resp, {"apps": ["wiki"]})
    ((name, value, attributes),) = set_cookies(resp)
    assert name == "vok_root_header_token"
    assert attributes["domain"] == "example.org" and attributes["max-age"] == str(MAX_AGE)
    assert FlaskToken.get_root_header_token(value)["root_menu"]["wiki"]["url"] == "https://wiki.example.org"


def test_max_age_does_not_follow_the_refresh_lifetime(request_with):
    class Sub(FlaskToken):
        REFRESH_TOKEN_LIFETIME = 60

    request_with()
    resp = RecordingResponse()
    Sub.set_root_header_token(resp, {})
    assert resp.calls[0][1][0] == ("max_age", MAX_AGE)


LOGGED_IN = {
    "login": True,
    "root_menu": {"wiki": {"url": "https://wiki.example.org", "title": "wiki"}},
    "root_search": None,
    "root_status": {},
}


@pytest.mark.parametrize(
    "method, flag",
    [(FlaskToken.remove_root_header_token, False), (FlaskToken.active_root_header_token, True)],
)
def test_switching_the_flag_keeps_everything_else(request_with, method, flag):
    request_with("a.example.org", vok_root_header_token=header_value(LOGGED_IN))
    resp = RecordingResponse()
    assert method(resp) is None
    ((args, keywords),) = resp.calls
    assert keywords == [("max_age", MAX_AGE), ("domain", "example.org")]
    assert header_json(args[1]) == json.dumps({**LOGGED_IN, "login": flag}, ensure_ascii=False)


def test_a_missing_login_member_is_appended_last(request_with):
    request_with(vok_root_header_token=header_value({"root_menu": {}, "x": 1}))
    resp = RecordingResponse()
    FlaskToken.active_root_header_token(resp)
    assert header_json(resp.calls[0][0][1]) == '{"root_menu": {}, "x": 1, "login": true}'


@pytest.mark.parametrize("cookie", [None, "e30=", "%%%"])
@pytest.mark.parametrize("method", [FlaskToken.remove_root_header_token, FlaskToken.active_root_header_token])
def test_nothing_is_written_without_a_usable_cookie(request_with, cookie, method):
    if cookie is None:
        request_with()
    else:
        request_with(vok_root_header_token=cookie)
    resp = RecordingResponse()
    method(resp)
    assert resp.calls == []


NOT_OBJECTS = [[1], [], "text", "", 5, 0, True, False, None]


@pytest.mark.parametrize(
    "cookie",
    [pytest.param(header_value(value), id=repr(value)) for value in NOT_OBJECTS]
    + [pytest.param(value, id=name) for name, value in UNENCODABLE_HEADERS.items()],
)
@pytest.mark.parametrize(
    "method, flag",
    [(FlaskToken.remove_root_header_token, False), (FlaskToken.active_root_header_token, True)],
)
def test_a_cookie_that_is_no_object_it_can_write_again_is_replaced(request_with, method, flag, cookie):
    # Any host under the root domain can write this cookie; what it wrote is not ours to keep.
    request_with("a.example.org", vok_root_header_token=cookie)
    resp = RecordingResponse()
    method(resp)
    ((args, keywords),) = resp.calls
    assert keywords == [("max_age", MAX_AGE), ("domain", "example.org")]
    assert json.loads(header_json(args[1])) == {
        "login": flag,
        "root_menu": {},
        "root_search": None,
        "root_status": {},
    }


def test_an_app_name_that_is_not_text_fails_the_concatenation(request_with):
    request_with("a.example.org")
    resp = RecordingResponse()
    with pytest.raises(TypeError, match="can only concatenate str"):
        FlaskToken.set_root_header_token(resp, {"apps": [7]})
    assert resp.calls == []


def test_a_value_json_cannot_hold_propagates(request_with):
    request_with()
    with pytest.raises(TypeError):
        FlaskToken.set_root_header_token(RecordingResponse(), {"apps": [("a", "tuple")]})
