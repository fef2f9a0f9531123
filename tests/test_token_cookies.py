"""The cookies that carry the access token, the refresh token and the refresh signal."""

import time

import flask
import pytest
import vok_engine
from support.helpers import UNENCODABLE_HEADERS, RecordingResponse, set_cookies
from support.model import header_value

from vok_token.token import FlaskToken

ACL = vok_engine.Acl([["domain/*", "read"]])
pytestmark = pytest.mark.usefixtures("keys")


@pytest.fixture
def logged_in_request(app):
    cookie = header_value({"login": True, "root_menu": {}, "root_search": None, "root_status": {}})
    with app.test_request_context(
        "/", headers={"X-Forwarded-Host": "app.example.org", "Cookie": f"vok_root_header_token={cookie}"}
    ):
        yield


def test_set_access_token_call_form(request_context):
    resp = RecordingResponse()
    assert FlaskToken.set_access_token(resp, "u1", ACL, {"p": 1}, {"sid": 1}) is resp
    ((args, keywords),) = resp.calls
    assert args[0] == "vok_access_token"
    assert keywords == [("max_age", 3600), ("path", "/")]
    assert FlaskToken.parse_access_token(args[1])[:3] == ("u1", ACL, {"p": 1})


def test_set_access_token_accepts_keywords(request_context):
    resp = flask.Response()
    returned = FlaskToken.set_access_token(
        token_info={}, user_profile={}, user_acl=ACL, user_id="u1", resp=resp
    )
    assert returned is resp
    ((name, _, attributes),) = set_cookies(resp)
    assert name == "vok_access_token" and "domain" not in attributes
    assert attributes["max-age"] == "3600" and attributes["path"] == "/"


def test_set_refresh_token_writes_token_then_signal(request_context):
    class Narrow(FlaskToken):
        REFRESH_TOKEN_PATH = "/auth/refresh"

    resp = RecordingResponse()
    assert Narrow.set_refresh_token(resp, "u1", {"sid": 1}) is resp
    (token_args, token_keywords), (signal_args, signal_keywords) = resp.calls
    assert token_args[0] == "vok_refresh_token"
    assert token_keywords == [("max_age", 67108864), ("path", "/auth/refresh")]
    assert signal_args[0] == "vok_refresh_signal"
    assert signal_keywords == [("max_age", 67108864), ("path", "/")]
    assert FlaskToken.parse_refresh_token(token_args[1])[0] == "u1"
    assert FlaskToken.parse_refresh_signal(signal_args[1])[0] == "u1"


def test_a_subclass_name_applies_to_cookie_and_claim(request_context):
    class Sub(FlaskToken):
        ACCESS_TOKEN_NAME = "sub_access"

    resp = RecordingResponse()
    Sub.set_access_token(resp, "u1", ACL, {}, {})
    ((args, _),) = resp.calls
    assert args[0] == "sub_access"
    assert FlaskToken.parse_token(args[1])["name"] == "sub_access"


@pytest.mark.parametrize("failing", ["generate_refresh_token", "generate_refresh_signal"])
def test_a_failing_issuer_writes_no_cookie(request_context, failing):
    def fail(cls, user_id, token_info):
        raise IndexError("list index out of range")

    Sub = type("Sub", (FlaskToken,), {failing: classmethod(fail)})
    resp = RecordingResponse()
    with pytest.raises(IndexError):
        Sub.set_refresh_token(resp, "u1", {})
    assert resp.calls == []


def test_an_empty_key_list_stops_set_access_token(request_context):
    FlaskToken.keys = []
    resp = RecordingResponse()
    with pytest.raises(IndexError, match="list index out of range"):
        FlaskToken.set_access_token(resp, "u1", ACL, {}, {})
    assert resp.calls == []


def test_remove_all_tokens_marks_logout_then_expires_three_cookies(logged_in_request):
    resp = RecordingResponse()
    assert FlaskToken.remove_all_tokens(resp) is resp
    root, app_header, *expiries = resp.calls
    assert root[0][0] == "vok_root_header_token"
    assert FlaskToken.get_root_header_token(root[0][1])["login"] is False
    assert root[1] == [("max_age", 67108864), ("domain", "example.org")]
    assert app_header == (("vok_app_header_token", "dummy"), [("max_age", 0)])
    assert expiries == [
        (("vok_refresh_token", "dummy"), [("max_age", 0), ("path", "/")]),
        (("vok_refresh_signal", "dummy"), [("max_age", 0), ("path", "/")]),
        (("vok_access_token", "dummy"), [("max_age", 0), ("path", "/")]),
    ]


def test_remove_all_tokens_without_root_cookie_skips_it(request_context):
    class Narrow(FlaskToken):
        REFRESH_TOKEN_PATH = "/auth"
        ACCESS_TOKEN_PATH = "/app"

    resp = RecordingResponse()
    Narrow.remove_all_tokens(resp)
    names = [args[0] for args, _ in resp.calls]
    assert names == ["vok_app_header_token", "vok_refresh_token", "vok_refresh_signal", "vok_access_token"]
    assert [dict(keywords).get("path") for _, keywords in resp.calls] == [None, "/auth", "/app", "/app"]


@pytest.mark.parametrize("cookie", UNENCODABLE_HEADERS.values(), ids=UNENCODABLE_HEADERS.keys())
def test_remove_all_tokens_logs_out_whatever_the_header_cookies_hold(app, cookie):
    headers = {
        "X-Forwarded-Host": "app.example.org",
        "Cookie": f"vok_root_header_token={cookie}; vok_app_header_token={cookie}",
    }
    with app.test_request_context("/", headers=headers):
        resp = FlaskToken.remove_all_tokens(flask.Response())
    (root_name, root_value, attributes), *removed = set_cookies(resp)
    assert root_name == "vok_root_header_token" and attributes["domain"] == "example.org"
    assert FlaskToken.get_root_header_token(root_value) == {
        "login": False,
        "root_menu": {},
        "root_search": None,
        "root_status": {},
    }
    assert [(name, value) for name, value, _ in removed] == [
        ("vok_app_header_token", "dummy"),
        ("vok_refresh_token", "dummy"),
        ("vok_refresh_signal", "dummy"),
        ("vok_access_token", "dummy"),
    ]


def test_a_response_without_set_cookie_raises_attribute_error(request_context):
    with pytest.raises(AttributeError):
        FlaskToken.set_refresh_token(object(), "u1", {})


def test_a_failure_midway_keeps_what_was_written(request_context):
    class HalfBroken(RecordingResponse):
        def set_cookie(self, *args, **kwargs):
            if args[0] == "vok_refresh_signal":
                raise ValueError("no room")
            super().set_cookie(*args, **kwargs)

    resp = HalfBroken()
    with pytest.raises(ValueError):
        FlaskToken.remove_all_tokens(resp)
    assert [args[0] for args, _ in resp.calls] == ["vok_app_header_token", "vok_refresh_token"]


@pytest.mark.parametrize("lifetime, max_age", [(90.6, 91), (90.4, 90), (7200, 7200)])
def test_a_cookie_lives_as_long_as_its_token_in_whole_seconds(request_context, lifetime, max_age):
    class Sub(FlaskToken):
        ACCESS_TOKEN_LIFETIME = lifetime
        REFRESH_TOKEN_LIFETIME = lifetime

    resp = RecordingResponse()
    Sub.set_access_token(resp, "u1", ACL, {}, {})
    Sub.set_refresh_token(resp, "u1", {})
    assert [dict(keywords)["max_age"] for _, keywords in resp.calls] == [max_age] * 3
    assert all(type(dict(keywords)["max_age"]) is type(max_age) for _, keywords in resp.calls)

    real = Sub.set_access_token(flask.Response(), "u1", ACL, {}, {})
    ((_, value, attributes),) = set_cookies(real)
    expires_in = Sub.parse_access_token(value)[3]["exp"] - time.time()
    assert attributes["max-age"] == str(int(max_age))
    assert abs(expires_in - int(max_age)) <= 1
