"""Login, requests, refresh and logout through a real Flask app and the test client's cookie jar.

Two applications live under example.org behind a proxy that sets X-Forwarded-Host: mail
(where the user logs in) and wiki. The root header cookie is shared across example.org; the
token cookies stay on the host that set them.
"""

import time

import flask
import pytest
import vok_engine
from support.helpers import set_cookies
from support.model import header_value

from vok_token.token import FlaskToken

ACL = vok_engine.Acl([["mail/*", "read"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice"}


class Clock:
    """Stands in for the datetime class, so that tokens can be issued in the past."""

    offset = 0.0

    @classmethod
    def now(cls):
        return cls

    @classmethod
    def timestamp(cls):
        return time.time() + cls.offset


def make_app():
    app = flask.Flask("mail")

    @app.post("/login")
    def login():
        resp = flask.make_response("welcome")
        FlaskToken.set_access_token(resp, "alice", ACL, PROFILE, {"sid": 7})
        FlaskToken.set_refresh_token(resp, "alice", {"sid": 7})
        FlaskToken.set_root_header_token(resp, {"apps": ["mail", "wiki"]})
        FlaskToken.set_app_header_token(resp, "Mail", {"inbox": "/"}, PROFILE)
        return resp

    @app.get("/me")
    def me():
        user_id, acl, profile, info = FlaskToken.parse_access_token()
        if user_id:
            return {"user": user_id, "acl": acl.rules, "profile": profile, "sid": info.get("sid")}
        refresh_user, refresh_info = FlaskToken.parse_refresh_token()
        if not refresh_user:
            return {"user": None}, 401
        resp = flask.jsonify({"user": refresh_user, "refreshed": True})
        return FlaskToken.set_access_token(resp, refresh_user, ACL, PROFILE, refresh_info)

    @app.get("/header")
    def header():
        return {"root": FlaskToken.get_root_header_token(), "app": FlaskToken.get_app_header_token()}

    @app.post("/logout")
    def logout():
        return FlaskToken.remove_all_tokens(flask.make_response("bye"))

    @app.post("/check")
    def check():
        body = flask.request.get_json()
        return {
            "access": FlaskToken.parse_access_token(body["access"])[0],
            "refresh": FlaskToken.parse_refresh_token(body["refresh"])[0],
            "signal": FlaskToken.parse_refresh_signal(body["signal"])[0],
            "confirm": FlaskToken.parse_confirm_token(body["confirm"])[0],
            "reset": FlaskToken.parse_login_token(body["reset"])[1],
        }

    return app


MAIL = {"base_url": "http://mail.example.org", "headers": {"X-Forwarded-Host": "mail.example.org"}}
WIKI = {"base_url": "http://wiki.example.org", "headers": {"X-Forwarded-Host": "wiki.example.org"}}


@pytest.fixture
def client(keys, module, monkeypatch):
    monkeypatch.setattr(module, "datetime", Clock)
    monkeypatch.setattr(Clock, "offset", 0.0)
    return make_app().test_client()


def cookie(client, name, host):
    found = client.get_cookie(name, domain=host)
    return found.value if found else None


def test_login_sets_five_cookies_as_a_browser_sees_them(client):
    response = client.post("/login", **MAIL)
    cookies = {name: attributes for name, _, attributes in set_cookies(response)}
    assert list(cookies) == [
        "vok_access_token",
        "vok_refresh_token",
        "vok_refresh_signal",
        "vok_root_header_token",
        "vok_app_header_token",
    ]
    for name in ["vok_access_token", "vok_refresh_token", "vok_refresh_signal"]:
        assert "domain" not in cookies[name] and cookies[name]["path"] == "/"
    assert cookies["vok_access_token"]["max-age"] == "3600"
    assert cookies["vok_refresh_token"]["max-age"] == cookies["vok_refresh_signal"]["max-age"] == "67108864"
    assert cookies["vok_root_header_token"]["domain"] == "example.org"
    assert "domain" not in cookies["vok_app_header_token"]


def test_the_whole_cycle(client):
    client.post("/login", **MAIL)

    # A request on the same host reads the access token from its cookie.
    me = client.get("/me", **MAIL).get_json()
    assert me == {"user": "alice", "acl": [["mail/*", "read"]], "profile": PROFILE, "sid": 7}

    # The sibling application sees the shared root header, but no token cookies.
    header = client.get("/header", **WIKI).get_json()
    assert header["root"]["login"] is True
    assert header["root"]["root_menu"]["wiki"] == {"url": "https://wiki.example.org", "title": "wiki"}
    assert header["app"] == {}
    assert client.get("/me", **WIKI).status_code == 401

    # An access token that has expired is replaced with the refresh token's help.
    Clock.offset = -7200.0
    client.post("/login", **MAIL)
    Clock.offset = 0.0
    refreshed = client.get("/me", **MAIL)
    assert refreshed.get_json() == {"user": "alice", "refreshed": True}
    assert [name for name, _, _ in set_cookies(refreshed)] == ["vok_access_token"]
    assert client.get("/me", **MAIL).get_json()["user"] == "alice"

    # Keep the tokens to present them explicitly after logout.
    tokens = {
        "access": cookie(client, "vok_access_token", "mail.example.org"),
        "refresh": cookie(client, "vok_refresh_token", "mail.example.org"),
        "signal": cookie(client, "vok_refresh_signal", "mail.example.org"),
    }
    with make_app().test_request_context("/"):
        tokens["confirm"] = FlaskToken.generate_confirm_token("alice", {})
        tokens["reset"] = FlaskToken.generate_login_token("alice", "hash", {})

    logout = client.post("/logout", **MAIL)
    written = {name: (value, attributes) for name, value, attributes in set_cookies(logout)}
    root_value, root_attributes = written["vok_root_header_token"]
    assert root_attributes["domain"] == "example.org"
    assert FlaskToken.get_root_header_token(root_value)["login"] is False
    for name in ["vok_app_header_token", "vok_refresh_token", "vok_refresh_signal", "vok_access_token"]:
        assert written[name][0] == "dummy" and written[name][1]["max-age"] == "0"

    # The browser dropped the token cookies and keeps a logged-out root header.
    assert cookie(client, "vok_access_token", "mail.example.org") is None
    assert client.get("/header", **WIKI).get_json()["root"]["login"] is False
    assert client.get("/me", **MAIL).status_code == 401

    # Valid tokens passed explicitly read as empty for the three cookie readers, while
    # confirmation and password-reset tokens still read.
    checked = client.post("/check", json=tokens, **MAIL).get_json()
    assert checked == {"access": "", "refresh": "", "signal": "", "confirm": "alice", "reset": "hash"}


def test_logging_in_again_switches_the_root_header_back(client):
    client.post("/login", **MAIL)
    client.post("/logout", **MAIL)
    client.post("/login", **MAIL)
    assert client.get("/header", **WIKI).get_json()["root"]["login"] is True
    assert client.get("/me", **MAIL).get_json()["user"] == "alice"


@pytest.mark.parametrize(
    "value", ["WzFd", header_value("x"), header_value(1), header_value(True), header_value(None)]
)
def test_a_root_cookie_that_is_not_an_object_breaks_no_page_and_no_logout(client, value):
    # Any host under example.org can write the shared cookie; here it holds [1], "x", 1, ...
    client.post("/login", **MAIL)
    client.set_cookie("vok_root_header_token", value, domain="example.org", origin_only=False)
    assert client.get("/me", **MAIL).get_json()["user"] == "alice"

    logout = client.post("/logout", **MAIL)
    assert logout.status_code == 200
    assert next(name for name, _, _ in set_cookies(logout)) == "vok_root_header_token"
    assert client.get("/header", **WIKI).get_json()["root"]["login"] is False
    assert client.get("/me", **MAIL).status_code == 401


@pytest.mark.parametrize(
    "forwarded_host",
    [
        "mail.example.org;Path=/admin",
        "mail.example.org; Domain=evil.com",
        "mail.example.org:@evil.com",
        "x" * 64 + ".example.org",
        "mail.example.org\tx",
    ],
)
def test_a_forwarded_host_that_names_no_host_cannot_shape_the_cookies(client, forwarded_host):
    response = client.post(
        "/login", base_url="http://mail.example.org", headers={"X-Forwarded-Host": forwarded_host}
    )
    assert response.status_code == 200
    for header in response.headers.getlist("Set-Cookie"):
        attributes = [part.split("=")[0].lower() for part in header.split("; ")[1:]]
        assert attributes.count("path") <= 1 and attributes.count("domain") <= 1
        assert "evil" not in header and "admin" not in header
    root = {name: attributes for name, _, attributes in set_cookies(response)}["vok_root_header_token"]
    assert root["domain"] == "mail.example.org"  # the request's own host, as without a proxy
    menu = client.get("/header", base_url="http://mail.example.org").get_json()["root"]["root_menu"]
    assert menu["wiki"]["url"] == "https://mail.example.org"


def test_a_proxy_chain_names_the_first_host(client):
    chain = {
        "base_url": "http://internal",
        "headers": {"X-Forwarded-Host": "mail.example.org, edge.proxy.net"},
    }
    response = client.post("/login", **chain)
    root = {name: attributes for name, _, attributes in set_cookies(response)}["vok_root_header_token"]
    assert root["domain"] == "example.org"
    assert (
        client.get("/header", **WIKI).get_json()["root"]["root_menu"]["wiki"]["url"]
        == "https://wiki.example.org"
    )
