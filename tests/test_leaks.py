"""Every operation, repeated many times, leaves the interpreter's allocations flat."""

import gc
import os
import sys

import flask
import jwt
import pytest
import vok_engine

import vok_token.token as token_module
from vok_token.token import FlaskToken

from conftest import KEY, OLD_KEY, header_value

pytestmark = pytest.mark.leak

REPEATS = int(os.environ.get("VOK_TOKEN_LEAK_REPEATS", 100_000))
ACL = vok_engine.Acl([["domain/*", "read"]])


def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


def without_jwt(call, *args):
    saved = token_module.jwt
    del token_module.jwt
    try:
        expect(NameError, call, *args)
    finally:
        token_module.jwt = saved


class Signer(FlaskToken):
    keys = [KEY]


class LoggedOut(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "logged_out_root"


class Fractional(FlaskToken):
    ACCESS_TOKEN_LIFETIME = 90.6


class ForeignRoot(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "foreign_root"  # holds a JSON list


VALID = Signer.generate_access_token("u", ACL, {"p": 1}, {"i": 2})
COOKIES = {
    "vok_root_header_token": header_value({"login": True, "root_menu": {"a": {"url": "u", "title": "a"}}}),
    "logged_out_root": header_value({"login": False}),
    "foreign_root": header_value([1]),
    "vok_app_header_token": header_value({"app_name": "Zoë"}),
    "vok_access_token": VALID,
    "vok_refresh_signal": "not.a.token",
}


@pytest.fixture
def cookie_request(app):
    header = "; ".join(f"{name}={value}" for name, value in COOKIES.items())
    forwarded = "app.example.org, proxy.example.net"
    with app.test_request_context("/", headers={"Cookie": header, "X-Forwarded-Host": forwarded}):
        yield


def in_request(headers, call):
    def run():
        with flask.Flask("leaks").test_request_context("/", headers=headers):
            call()

    return run


def scenarios():
    """Operation name -> a call with no arguments. Tokens are made once, up front."""
    rotated = jwt.encode({"exp": 4_000_000_000}, OLD_KEY, algorithm="HS512")
    expired = jwt.encode({"exp": 1}, KEY, algorithm="HS512")
    refresh = Signer.generate_refresh_token("u", {"i": 1})
    confirm = Signer.generate_confirm_token("u", {})
    login = Signer.generate_login_token("u", "h", {"i": 1})
    return {
        "parse_token/valid": lambda: FlaskToken.parse_token(VALID),
        "parse_token/rotated-key": lambda: FlaskToken.parse_token(rotated),
        "parse_token/expired": lambda: FlaskToken.parse_token(expired),
        "parse_token/garbage": lambda: FlaskToken.parse_token("x.y.z"),
        "parse_token/empty": lambda: FlaskToken.parse_token(""),
        "parse_token/lone-surrogate": lambda: FlaskToken.parse_token("x.\udcff.z"),
        "parse_token/no-encode": lambda: expect(AttributeError, FlaskToken.parse_token, b"x"),
        "parse_token/no-jwt": lambda: without_jwt(FlaskToken.parse_token, "x.y.z"),
        "generate_access_token": lambda: FlaskToken.generate_access_token("u", ACL, {"p": 1}, {}),
        "generate_refresh_token": lambda: FlaskToken.generate_refresh_token("u", {"i": 1}),
        "generate_refresh_signal": lambda: FlaskToken.generate_refresh_signal("u", {}),
        "generate_confirm_token": lambda: FlaskToken.generate_confirm_token("u", {}),
        "generate_login_token/keywords": lambda: FlaskToken.generate_login_token(
            user_id="u", hashed_passwd="h", token_info={}
        ),
        "call/missing": lambda: expect(TypeError, FlaskToken.generate_login_token, "u"),
        "call/surplus": lambda: expect(TypeError, FlaskToken.parse_token, "a", "b"),
        "call/unexpected": lambda: expect(TypeError, FlaskToken.parse_token, tok="a"),
        "call/twice": lambda: expect(TypeError, FlaskToken.parse_token, "a", token="a"),
        "signature": lambda: FlaskToken.parse_access_token.__signature__,
        "get_root_header_token/cookie": lambda: FlaskToken.get_root_header_token(),
        "get_app_header_token/argument": lambda: FlaskToken.get_app_header_token(
            COOKIES["vok_app_header_token"]
        ),
        "_parse_header_token/missing": lambda: FlaskToken._parse_header_token("absent"),
        "_parse_header_token/garbage": lambda: FlaskToken._parse_header_token("x", "%%%"),
        "_parse_header_token/not-json": lambda: FlaskToken._parse_header_token("x", "bm90IGpzb24="),
        "parse_access_token/cookie": lambda: FlaskToken.parse_access_token(),
        "parse_access_token/wrong-kind": lambda: FlaskToken.parse_access_token(refresh),
        "parse_access_token/logged-out": lambda: LoggedOut.parse_access_token(VALID),
        "parse_refresh_token": lambda: FlaskToken.parse_refresh_token(refresh),
        "parse_refresh_token/missing": lambda: FlaskToken.parse_refresh_token(),
        "parse_refresh_signal/garbage-cookie": lambda: FlaskToken.parse_refresh_signal(),
        "parse_confirm_token": lambda: FlaskToken.parse_confirm_token(confirm),
        "parse_login_token": lambda: FlaskToken.parse_login_token(login),
        "parse_login_token/empty": lambda: FlaskToken.parse_login_token(""),
        "get_origin_fqdn": lambda: FlaskToken.get_origin_fqdn(),
        "get_root_domain": lambda: FlaskToken.get_root_domain(),
        "set_root_header_token": lambda: FlaskToken.set_root_header_token(
            flask.Response(), {"apps": ["mail", "wiki"]}
        ),
        "_set_root_header_token": lambda: FlaskToken._set_root_header_token(flask.Response(), "e30="),
        "remove_root_header_token": lambda: FlaskToken.remove_root_header_token(flask.Response()),
        "active_root_header_token": lambda: FlaskToken.active_root_header_token(flask.Response()),
        "active_root_header_token/no-cookie": lambda: LoggedOut.active_root_header_token(flask.Response()),
        "set_app_header_token": lambda: FlaskToken.set_app_header_token(
            flask.Response(), "Mail", {"m": 1, "search": {}, "status": {"role": 1}}, {"role": "r"}
        ),
        "remove_app_header_token": lambda: FlaskToken.remove_app_header_token(flask.Response()),
        "set_access_token": lambda: FlaskToken.set_access_token(flask.Response(), "u", ACL, {}, {}),
        "set_refresh_token": lambda: FlaskToken.set_refresh_token(flask.Response(), "u", {"i": 1}),
        "remove_all_tokens": lambda: FlaskToken.remove_all_tokens(flask.Response()),
        "remove_all_tokens/root-not-an-object": lambda: ForeignRoot.remove_all_tokens(flask.Response()),
        "parse_access_token/root-not-an-object": lambda: ForeignRoot.parse_access_token(VALID),
        "get_root_domain/not-a-host": in_request(
            {"X-Forwarded-Host": "a.b.c;Path=/x"}, lambda: FlaskToken.get_root_domain()
        ),
        "set_access_token/fractional-lifetime": lambda: Fractional.set_access_token(
            flask.Response(), "u", ACL, {}, {}
        ),
        "set_root_header_token/bad-app": lambda: expect(
            TypeError, FlaskToken.set_root_header_token, flask.Response(), {"apps": [1]}
        ),
    }


SCENARIOS = scenarios()


@pytest.mark.parametrize("name", SCENARIOS)
def test_allocations_stay_flat(keys, cookie_request, name):
    FlaskToken.keys = [KEY, OLD_KEY]
    operation = SCENARIOS[name]
    for _ in range(1000):  # warm caches
        operation()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(REPEATS):
        operation()
    gc.collect()
    grown = sys.getallocatedblocks() - before
    # A leak of one block per call would show as REPEATS, one per hundred calls as 1000;
    # the JWT library alone drifts by a hundred or two over such a run.
    assert grown < 1000, f"{name}: {grown} blocks more after {REPEATS} calls"
