"""Every method of FlaskToken on its ordinary and its error paths, as calls without arguments.

The leak test (tests/test_leaks.py), the memory figures (bench/memory_figures.py) and the memcheck
run (tools/memcheck.sh) drive the module through this one table. Each call checks its own
result, so a method that computes garbage from memory it should not read fails wherever it
runs. Call them inside `prepared()`: the class's keys and a request with the cookies below.
"""

import base64
import contextlib
import contextvars

import flask
import vok_engine

import vok_token.token as token_module
from support.model import KEY, OLD_KEY, OTHER_KEY, header_value
from vok_token.token import FlaskToken

ACL = vok_engine.Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Zoë", "role": "editor"}
APP = flask.Flask("vok_token_driver")


class LoggedOut(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "logged_out_root"


class ForeignRoot(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "foreign_root"  # holds a JSON list, as a sibling host may write


class UnencodableRoot(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "unencodable_root"  # an object with a lone surrogate, which UTF-8 cannot hold


class Narrow(FlaskToken):
    """Settings read from the class a method is called through."""

    REFRESH_TOKEN_PATH = "/auth"
    CONFIRM_TOKEN_NAME = "narrow_confirm"


class NoRoot(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "absent_root"


class Fractional(FlaskToken):
    ACCESS_TOKEN_LIFETIME = 90.6  # the cookie gets the lifetime rounded


def check(condition, *details):
    if not condition:
        raise AssertionError(" ".join(repr(detail) for detail in details))


def raises(error, method, *args, **kwargs):
    try:
        method(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


def cookie_values(resp):
    return dict(c.split(";")[0].split("=", 1) for c in resp.headers.getlist("Set-Cookie"))


def in_request(headers, call):
    """`call` in a request of its own, with these headers."""

    def run():
        with APP.test_request_context("/", base_url="http://localhost:5000/", headers=headers):
            call()

    return run


def outside_a_request(call):
    """`call` where no request is being handled."""
    return lambda: contextvars.Context().run(call)


def without_jwt(call):
    def run():
        saved = token_module.jwt
        del token_module.jwt
        try:
            raises(NameError, call)
        finally:
            token_module.jwt = saved

    return run


def with_keys(keys, call):
    def run():
        saved = FlaskToken.keys
        FlaskToken.keys = keys
        try:
            call()
        finally:
            FlaskToken.keys = saved

    return run


@contextlib.contextmanager
def prepared():
    """FlaskToken.keys as [KEY, OLD_KEY], and a request behind a proxy chain with every cookie
    the methods read; the key list the class had comes back afterwards."""
    saved = FlaskToken.keys
    FlaskToken.keys = [KEY, OLD_KEY]
    cookies = {
        "vok_root_header_token": header_value(
            {"login": True, "root_menu": {"a": {"url": "u", "title": "a"}}}
        ),
        "logged_out_root": header_value({"login": False}),
        "foreign_root": header_value([1]),
        "unencodable_root": base64.b64encode(rb'{"login": false, "x": ["\ud800"]}').decode(),
        "vok_app_header_token": header_value({"app_name": "Zoë"}),
        "vok_access_token": FlaskToken.generate_access_token("alice", ACL, PROFILE, {"i": 2}),
        "vok_refresh_token": FlaskToken.generate_refresh_token("alice", {"i": 1}),
        "vok_refresh_signal": "not.a.token",
    }
    headers = {
        "Cookie": "; ".join(f"{name}={value}" for name, value in cookies.items()),
        "X-Forwarded-Host": "app.example.org, proxy.example.net",
    }
    try:
        with APP.test_request_context("/", base_url="http://internal/", headers=headers):
            yield
    finally:
        FlaskToken.keys = saved


def scenarios():
    """Name ("method/case") -> a call without arguments. Make them inside `prepared()`."""
    info = {"session": 1, "nested": {"a": [1, 2.5, None]}}
    access = FlaskToken.generate_access_token("alice", ACL, PROFILE, info)
    refresh = FlaskToken.generate_refresh_token("alice", info)
    signal = FlaskToken.generate_refresh_signal("alice", info)
    confirm = FlaskToken.generate_confirm_token("alice", {})
    login = FlaskToken.generate_login_token("alice", "hash", {"x": 1})
    saved = FlaskToken.keys
    FlaskToken.keys = [OLD_KEY]
    rotated = FlaskToken.generate_refresh_token("bob", {})
    FlaskToken.keys = [OTHER_KEY]
    unlisted = FlaskToken.generate_refresh_token("mallory", {})
    FlaskToken.keys = saved
    app_value = header_value({"app_name": "Mail", "app_menu": {}, "app_search": None, "app_status": {}})
    empty_access = ("", [], {}, {})

    def set_app_header():
        resp = flask.Response()
        app_info = {"Inbox": "/inbox", "search": {"url": "/s"}, "status": {"role": "Role"}}
        check(FlaskToken.set_app_header_token(resp, "Mail", app_info, PROFILE) is None)
        written = FlaskToken.get_app_header_token(cookie_values(resp)["vok_app_header_token"])
        check(written["app_status"] == {"role": "editor", "nick_name": "Zoë"}, written)

    def set_root_header():
        resp = flask.Response()
        check(FlaskToken.set_root_header_token(resp, {"apps": ["mail", "wiki"]}) is None)
        menu = FlaskToken.get_root_header_token(cookie_values(resp)["vok_root_header_token"])["root_menu"]
        check(menu["wiki"]["url"] == "https://wiki.example.org", menu)

    def switch(cls, method, flag):
        def run():
            resp = flask.Response()
            check(getattr(cls, method)(resp) is None)
            written = cookie_values(resp)[cls.ROOT_HEADER_TOKEN_NAME]
            check(FlaskToken.get_root_header_token(written)["login"] is flag, written)

        return run

    def set_access(cls=FlaskToken, max_age="3600"):
        def run():
            resp = flask.Response()
            check(cls.set_access_token(resp, "alice", ACL, PROFILE, {}) is resp)
            check(f"Max-Age={max_age};" in resp.headers["Set-Cookie"], resp.headers["Set-Cookie"])

        return run

    def set_refresh():
        resp = flask.Response()
        check(Narrow.set_refresh_token(resp, "alice", {}) is resp)
        check(FlaskToken.parse_refresh_token(cookie_values(resp)["vok_refresh_token"])[0] == "alice")

    def remove_all(cls, count):
        def run():
            resp = flask.Response()
            check(cls.remove_all_tokens(resp) is resp)
            check(len(resp.headers.getlist("Set-Cookie")) == count, resp.headers)

        return run

    def hosts(forwarded, origin, domain):
        def run():
            check(FlaskToken.get_origin_fqdn() == origin, forwarded)
            check(FlaskToken.get_root_domain() == domain, forwarded)
            FlaskToken._set_root_header_token(flask.Response(), "e30=")

        return in_request({} if forwarded is None else {"X-Forwarded-Host": forwarded}, run)

    return {
        "generate_access_token": lambda: check(FlaskToken.parse_token(access)["user_id"] == "alice"),
        "generate_refresh_token": lambda: FlaskToken.generate_refresh_token("alice", {"i": 1}),
        "generate_refresh_signal/keywords": lambda: FlaskToken.generate_refresh_signal(
            user_id="a", token_info={}
        ),
        "generate_confirm_token": lambda: FlaskToken.generate_confirm_token("alice", {}),
        "generate_login_token/keywords": lambda: FlaskToken.generate_login_token(
            user_id="alice", hashed_passwd="h", token_info={}
        ),
        "generate_refresh_token/no-keys": with_keys(
            [], lambda: raises(IndexError, FlaskToken.generate_refresh_token, "a", {})
        ),
        "generate_access_token/not-json": lambda: raises(
            TypeError, FlaskToken.generate_access_token, "a", ACL, {"x": object()}, {}
        ),
        "generate_confirm_token/no-jwt": without_jwt(lambda: FlaskToken.generate_confirm_token("a", {})),
        "parse_token/valid": lambda: check(FlaskToken.parse_token(refresh)["user_id"] == "alice"),
        "parse_token/rotated-key": lambda: check(FlaskToken.parse_token(rotated)["user_id"] == "bob"),
        "parse_token/unlisted-key": lambda: check(FlaskToken.parse_token(unlisted) == {}),
        "parse_token/no-keys": with_keys([], lambda: check(FlaskToken.parse_token(access) == {})),
        "parse_token/garbage": lambda: check(FlaskToken.parse_token("x.y.z") == {}),
        "parse_token/cut": lambda: check(FlaskToken.parse_token(access[:-2]) == {}),
        "parse_token/empty": lambda: check(FlaskToken.parse_token("") == {}),
        "parse_token/lone-surrogate": lambda: check(FlaskToken.parse_token("a.\udcff.b") == {}),
        "parse_token/no-encode": lambda: raises(AttributeError, FlaskToken.parse_token, b"x"),
        "parse_token/no-jwt": without_jwt(lambda: FlaskToken.parse_token("x.y.z")),
        "parse_access_token/cookie": lambda: check(FlaskToken.parse_access_token()[0] == "alice"),
        "parse_access_token/argument": lambda: check(
            FlaskToken.parse_access_token(access)[:3] == ("alice", ACL, PROFILE)
        ),
        "parse_access_token/wrong-kind": lambda: check(
            FlaskToken.parse_access_token(refresh) == empty_access
        ),
        "parse_access_token/logged-out": lambda: check(LoggedOut.parse_access_token(access) == empty_access),
        "parse_access_token/root-not-an-object": lambda: check(
            ForeignRoot.parse_access_token(access)[0] == "alice"
        ),
        "parse_access_token/root-unencodable": lambda: check(
            UnencodableRoot.parse_access_token(access)[0] == "alice"
        ),
        "parse_refresh_token/cookie": lambda: check(FlaskToken.parse_refresh_token()[0] == "alice"),
        "parse_refresh_token/rotated-key": lambda: check(FlaskToken.parse_refresh_token(rotated)[0] == "bob"),
        "parse_refresh_signal/keyword": lambda: check(
            FlaskToken.parse_refresh_signal(refresh_signal=signal)[0] == "alice"
        ),
        "parse_refresh_signal/garbage-cookie": lambda: check(FlaskToken.parse_refresh_signal() == ("", {})),
        "parse_confirm_token": lambda: check(FlaskToken.parse_confirm_token(confirm)[0] == "alice"),
        "parse_confirm_token/another-kind": lambda: check(Narrow.parse_confirm_token(confirm) == ("", {})),
        "parse_login_token": lambda: check(FlaskToken.parse_login_token(login)[:2] == ("alice", "hash")),
        "parse_login_token/empty": lambda: check(FlaskToken.parse_login_token("") == ("", "", {})),
        "parse_refresh_token/no-request": outside_a_request(
            lambda: raises(RuntimeError, FlaskToken.parse_refresh_token, refresh)
        ),
        "call/missing": lambda: raises(TypeError, FlaskToken.generate_login_token, "u"),
        "call/surplus": lambda: raises(TypeError, FlaskToken.parse_token, "a", "b"),
        "call/unexpected": lambda: raises(TypeError, FlaskToken.parse_token, tok="a"),
        "call/twice": lambda: raises(TypeError, FlaskToken.parse_token, "a", token="a"),
        "call/signature": lambda: check(
            str(FlaskToken.parse_access_token.__signature__) == "(cls, access_token: str = None)"
        ),
        "get_root_header_token/cookie": lambda: check(FlaskToken.get_root_header_token()["login"] is True),
        "get_root_header_token/not-json": lambda: check(
            FlaskToken.get_root_header_token("bm90IGpzb24=") == {}
        ),
        "get_root_header_token/no-request": outside_a_request(
            lambda: raises(RuntimeError, FlaskToken.get_root_header_token)
        ),
        "get_app_header_token/cookie": lambda: check(FlaskToken.get_app_header_token()["app_name"] == "Zoë"),
        "get_app_header_token/argument": lambda: check(
            FlaskToken.get_app_header_token(app_value)["app_name"] == "Mail"
        ),
        "_parse_header_token/missing": lambda: check(FlaskToken._parse_header_token("absent") == {}),
        "_parse_header_token/garbage": lambda: check(FlaskToken._parse_header_token("x", "%%%") == {}),
        "_parse_header_token/list": lambda: check(FlaskToken._parse_header_token("foreign_root") == [1]),
        "get_origin_fqdn": lambda: check(FlaskToken.get_origin_fqdn() == "app.example.org"),
        "get_origin_fqdn/no-request": outside_a_request(
            lambda: raises(RuntimeError, FlaskToken.get_origin_fqdn)
        ),
        "get_root_domain": lambda: check(FlaskToken.get_root_domain() == "example.org"),
        "get_root_domain/no-proxy": hosts(None, "localhost:5000", "localhost:5000"),
        "get_root_domain/address": hosts("192.0.2.7:81", "192.0.2.7:81", "192.0.2.7:81"),
        "get_root_domain/ipv6": hosts("[::1]:8080", "[::1]:8080", "[::1]:8080"),
        "get_root_domain/one-label": hosts("single", "single", ""),
        "get_root_domain/not-a-host": hosts("a.b.c;Path=/x", "localhost:5000", "localhost:5000"),
        "get_root_domain/non-ascii": hosts(
            "mail.exämple.org".encode().decode("latin-1"), "localhost:5000", "localhost:5000"
        ),
        "get_root_domain/long-label": hosts("x" * 64 + ".b.c", "localhost:5000", "localhost:5000"),
        "set_root_header_token": set_root_header,
        "set_root_header_token/bad-app": lambda: raises(
            TypeError, FlaskToken.set_root_header_token, flask.Response(), {"apps": [7]}
        ),
        "_set_root_header_token": lambda: check(
            FlaskToken._set_root_header_token(flask.Response(), "e30=") is None
        ),
        "remove_root_header_token": switch(FlaskToken, "remove_root_header_token", False),
        "remove_root_header_token/not-an-object": switch(ForeignRoot, "remove_root_header_token", False),
        "remove_root_header_token/unencodable": switch(UnencodableRoot, "remove_root_header_token", False),
        "active_root_header_token": switch(LoggedOut, "active_root_header_token", True),
        "active_root_header_token/no-cookie": lambda: check(
            NoRoot.active_root_header_token(resp := flask.Response()) is None
            and "Set-Cookie" not in resp.headers
        ),
        "set_app_header_token": set_app_header,
        "remove_app_header_token": lambda: check(
            FlaskToken.remove_app_header_token(flask.Response()) is None
        ),
        "set_access_token": set_access(),
        "set_access_token/fractional-lifetime": set_access(Fractional, "91"),
        "set_access_token/no-set-cookie": lambda: raises(
            AttributeError, FlaskToken.set_access_token, object(), "a", ACL, {}, {}
        ),
        "set_refresh_token": set_refresh,
        "remove_all_tokens": remove_all(FlaskToken, 5),
        "remove_all_tokens/root-not-an-object": remove_all(ForeignRoot, 5),
        "remove_all_tokens/root-unencodable": remove_all(UnencodableRoot, 5),
    }


METHODS = {name for name, value in vars(FlaskToken).items() if isinstance(value, classmethod)}


def uncovered(names):
    """The methods of FlaskToken that no scenario of `names` calls by its name."""
    return METHODS - {name.split("/")[0] for name in names}
