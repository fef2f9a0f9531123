"""Calls each of the 25 methods at least once, on its ordinary path and its error paths.

Short on purpose: tools/memcheck.sh runs it under Valgrind's memcheck, where every call is
some fifty times slower. Results are checked as well, so that a method computing garbage
from memory it should not read fails here even where Valgrind stays quiet. Exits non-zero,
with the reason, when a check fails or a method was never called.
"""

import base64
import json
import sys

import flask
import vok_engine

import vok_token.token as token_module
from vok_token.token import FlaskToken

KEY = "signing-key-0001-" + "k" * 64
OLD_KEY = "signing-key-0000-" + "o" * 64
ACL = vok_engine.Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Zoë", "role": "editor"}

called = set()


def call(name, *args, cls=FlaskToken, **kwargs):
    called.add(name)
    return getattr(cls, name)(*args, **kwargs)


def raises(error, name, *args, cls=FlaskToken, **kwargs):
    try:
        call(name, *args, cls=cls, **kwargs)
    except error:
        return
    raise AssertionError(f"{name}: {error.__name__} not raised")


def header(value):
    return base64.b64encode(json.dumps(value, ensure_ascii=False).encode()).decode()


def cookie_values(resp):
    return {
        name: value
        for name, value in (c.split(";")[0].split("=", 1) for c in resp.headers.getlist("Set-Cookie"))
    }


class Fractional(FlaskToken):
    ACCESS_TOKEN_LIFETIME = 90.6  # the cookie gets the rounded lifetime


class Narrow(FlaskToken):
    """Settings read from the class a method is called through."""

    REFRESH_TOKEN_PATH = "/auth"
    ROOT_HEADER_TOKEN_NAME = "narrow_root"
    CONFIRM_TOKEN_NAME = "narrow_confirm"


def tokens_and_readers():
    info = {"session": 1, "nested": {"a": [1, 2.5, None]}}
    access = call("generate_access_token", "alice", ACL, PROFILE, info)
    refresh = call("generate_refresh_token", "alice", info)
    signal = call("generate_refresh_signal", user_id="alice", token_info=info)
    confirm = call("generate_confirm_token", "alice", {})
    login = call("generate_login_token", "alice", "hash", {"x": 1})

    user_id, acl, profile, token_info = call("parse_access_token", access)
    assert (user_id, acl, profile, token_info["nested"]) == ("alice", ACL, PROFILE, info["nested"])
    assert call("parse_refresh_token", refresh)[0] == "alice"
    assert call("parse_refresh_signal", refresh_signal=signal)[0] == "alice"
    assert call("parse_confirm_token", confirm)[0] == "alice"
    assert call("parse_login_token", login)[:2] == ("alice", "hash")
    assert call("parse_token", access)["user_id"] == "alice"
    assert call("parse_confirm_token", confirm, cls=Narrow) == ("", {})  # another kind

    # Bad tokens of every sort give the empty results.
    for bad in ["", "x.y.z", "not a token", access[:-2], refresh + "x", "\ud800", "a.\udcff.b"]:
        assert call("parse_token", bad) == {}
        assert call("parse_access_token", bad or "x") == ("", [], {}, {})
        assert call("parse_login_token", bad) == ("", "", {})
    assert call("parse_access_token", refresh) == ("", [], {}, {})  # a token of another kind

    # Rotation: a token from the old key still reads, one from a dropped key does not.
    FlaskToken.keys[:] = [OLD_KEY]
    old = call("generate_refresh_token", "bob", {})
    FlaskToken.keys.insert(0, KEY)
    assert call("parse_refresh_token", old)[0] == "bob"
    del FlaskToken.keys[1:]
    assert call("parse_refresh_token", old) == ("", {})
    return access, refresh, signal


def error_paths(access):
    saved = FlaskToken.keys
    FlaskToken.keys = []
    raises(IndexError, "generate_refresh_token", "alice", {})
    assert call("parse_token", access) == {}
    FlaskToken.keys = saved

    jwt_module = token_module.jwt
    del token_module.jwt
    try:
        raises(NameError, "parse_token", access)
        raises(NameError, "generate_confirm_token", "alice", {})
    finally:
        token_module.jwt = jwt_module

    raises(AttributeError, "parse_token", b"bytes are not text")
    raises(TypeError, "generate_login_token", "alice")  # a missing argument
    raises(TypeError, "parse_token", "a", "b")  # one too many
    raises(TypeError, "parse_token", tok="a")  # an unknown keyword
    raises(TypeError, "parse_token", "a", token="a")  # given twice
    raises(TypeError, "generate_access_token", "alice", ACL, {"x": object()}, {})  # not JSON
    raises(AttributeError, "set_access_token", object(), "alice", ACL, {}, {})  # no set_cookie
    raises(RuntimeError, "get_root_header_token")  # no request context
    raises(RuntimeError, "get_origin_fqdn")
    raises(RuntimeError, "parse_refresh_token", access)
    assert str(FlaskToken.parse_access_token.__signature__) == "(cls, access_token: str = None)"


def cookies_and_headers(app, access, refresh, signal):
    root = header({"login": True, "root_menu": {}, "root_search": None, "root_status": {}})
    app_value = header({"app_name": "Mail", "app_menu": {}, "app_search": None, "app_status": {}})
    cookie = f"vok_access_token={access}; vok_refresh_token={refresh}; vok_refresh_signal={signal}; "
    cookie += f"vok_root_header_token={root}; vok_app_header_token={app_value}; narrow_root={header([1])}"
    headers = {"Cookie": cookie, "X-Forwarded-Host": "portal.example.org"}
    with app.test_request_context("/", base_url="http://internal/", headers=headers):
        assert call("parse_access_token")[0] == "alice"
        assert call("parse_refresh_token")[0] == "alice"
        assert call("parse_refresh_signal")[0] == "alice"
        assert call("get_root_header_token")["login"] is True
        assert call("get_app_header_token")["app_name"] == "Mail"
        assert call("get_app_header_token", app_value)["app_name"] == "Mail"
        assert call("_parse_header_token", "vok_app_header_token")["app_name"] == "Mail"
        assert call("_parse_header_token", "absent") == {}
        assert call("_parse_header_token", "x", "%%%") == {}
        assert call("get_root_header_token", "bm90IGpzb24=") == {}  # base64 of "not json"
        assert call("get_origin_fqdn") == "portal.example.org"
        assert call("get_root_domain") == "example.org"

        resp = flask.Response()
        assert call("set_access_token", resp, "alice", ACL, PROFILE, {}) is resp
        assert call("set_access_token", flask.Response(), "alice", ACL, PROFILE, {}, cls=Fractional)
        assert call("set_refresh_token", resp, "alice", {}, cls=Narrow) is resp
        assert call("set_root_header_token", resp, {"apps": ["mail", "wiki"]}) is None
        app_info = {"Inbox": "/inbox", "search": {"url": "/s"}, "status": {"role": "Role"}}
        assert call("set_app_header_token", resp, "Mail", app_info, PROFILE) is None
        written = cookie_values(resp)
        assert call("parse_access_token", written["vok_access_token"])[0] == "alice"
        assert call("get_app_header_token", written["vok_app_header_token"])["app_status"] == {
            "role": "editor",
            "nick_name": "Zoë",
        }
        menu = call("get_root_header_token", written["vok_root_header_token"].strip('"'))["root_menu"]
        assert menu["wiki"]["url"] == "https://wiki.example.org"

        resp = flask.Response()
        assert call("_set_root_header_token", resp, "e30=") is None
        assert cookie_values(resp) == {"vok_root_header_token": "e30="}

        resp = flask.Response()
        assert call("remove_root_header_token", resp) is None
        assert call("active_root_header_token", resp) is None
        assert call("remove_app_header_token", resp) is None
        assert call("remove_all_tokens", resp) is resp
        assert len(resp.headers.getlist("Set-Cookie")) == 8

        # The narrow root header holds a list: it counts as none, and a switch replaces it.
        resp = flask.Response()
        assert call("remove_root_header_token", resp, cls=Narrow) is None
        assert call("get_root_header_token", cookie_values(resp)["narrow_root"])["login"] is False
        assert call("parse_access_token", access, cls=Narrow)[0] == "alice"
        raises(TypeError, "set_root_header_token", flask.Response(), {"apps": [7]})

    logged_out = f"vok_root_header_token={header({'login': False})}; vok_access_token={access}"
    with app.test_request_context("/", headers={"Cookie": logged_out}):
        assert call("parse_access_token") == ("", [], {}, {})
        assert call("parse_refresh_signal", signal) == ("", {})

    # The host rules on their other paths: no proxy header, numeric, IPv6 and listed hosts,
    # and values that name no host.
    for forwarded, origin, domain in [
        (None, "localhost:5000", "localhost:5000"),
        ("192.0.2.7", "192.0.2.7", "192.0.2.7"),
        ("a.b.c:81", "a.b.c:81", "b.c:81"),
        ("[::1]:8080", "[::1]:8080", "[::1]:8080"),
        (" a.b.c , d.e.f", "a.b.c", "b.c"),
        ("mail.exämple.org", "localhost:5000", "localhost:5000"),
        ("a.b.c;Path=/x", "localhost:5000", "localhost:5000"),
        ("x" * 64 + ".b.c", "localhost:5000", "localhost:5000"),
        ("single", "single", ""),
    ]:
        headers = {} if forwarded is None else {"X-Forwarded-Host": forwarded.encode().decode("latin-1")}
        with app.test_request_context("/", base_url="http://localhost:5000/", headers=headers):
            got = call("get_origin_fqdn"), call("get_root_domain")
            expected = tuple(part.encode().decode("latin-1") for part in (origin, domain))
            assert got == expected, (forwarded, got)
            resp = flask.Response()
            call("_set_root_header_token", resp, "e30=")


def main():
    FlaskToken.keys = [KEY]
    app = flask.Flask("memcheck")
    with app.test_request_context("/"):  # the cookie readers look at the root header cookie
        access, refresh, signal = tokens_and_readers()
    error_paths(access)
    cookies_and_headers(app, access, refresh, signal)

    methods = {name for name, value in vars(FlaskToken).items() if isinstance(value, classmethod)}
    missing = methods - called
    if len(methods) != 25 or missing:
        sys.exit(f"{len(methods)} methods, never called: {sorted(missing)}")
    print(f"memcheck script: all {len(methods)} methods called")


if __name__ == "__main__":
    main()
