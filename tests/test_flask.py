"""vok_token.flask driven through real Flask applications and their test clients."""

import asyncio
import base64
import inspect
import json
import secrets
import subprocess
import sys
import time
import urllib.parse

import flask
import jwt
import pytest
from support.helpers import LIFETIME_INFO, claims, set_cookies
from support.model import header_value
from vok_engine import Acl
from werkzeug.middleware.proxy_fix import ProxyFix

from vok_token.flask import (
    SETTINGS,
    TokenConfigError,
    TokenManager,
    config,
    current_user,
    exempt,
    login_required,
    safe_next,
)
from vok_token.token import FlaskToken

KEY = "flask-layer-key-01-" + "f" * 64
OTHER_KEY = "flask-layer-key-02-" + "g" * 64
ACCESS, REFRESH, SIGNAL = "vok_access_token", "vok_refresh_token", "vok_refresh_signal"
ROOT, APP_HEADER = "vok_root_header_token", "vok_app_header_token"
MARKER = "vok_login"
HTML = {"Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}


class Users:
    """The application's user store: a session number that a password change bumps."""

    def __init__(self):
        self.session = {"alice": 1, "bob": 1}
        self.loads = []

    def load(self, user_id, token_info):
        self.loads.append((user_id, dict(token_info)))
        if self.session.get(user_id) != token_info.get("session"):
            return None
        return Acl([["mail/*", "read"]]), {"nick_name": user_id.title()}


def make_app(users=None, flask_config=None, **config):
    users = users or Users()
    app = flask.Flask("vok_token_flask_tests")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_LOGIN_VIEW="login_form")
    app.config.update(flask_config or {})
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in config.items()})
    manager = TokenManager(app)
    manager.user_loader(users.load)
    app.users = users

    @app.get("/login")
    def login_form():
        return "the login form"

    @app.post("/login")
    def login():
        user_id = flask.request.form["user_id"]
        response = flask.redirect(safe_next(flask.request.args.get("next")), 303)
        return manager.login(
            response,
            user_id,
            Acl([["mail/*", "read"]]),
            {"nick_name": "A"},
            {"session": users.session[user_id]},
        )

    @app.post("/logout")
    def logout():
        return manager.logout(flask.make_response("bye"))

    @app.route("/private", methods=["GET", "POST"])
    @login_required
    def private():
        return {
            "id": current_user.id,
            "acl": current_user.acl.get_display_data()["content"],
            "profile": current_user.profile,
            "session": current_user.token_info.get("session"),
            "refreshed": current_user.refreshed,
            "form": flask.request.form.to_dict(),
            "json": flask.request.get_json(silent=True),
        }

    @app.get("/api")
    @login_required(api=True)
    def api():
        return {"id": current_user.id}

    @app.get("/admin")
    @login_required(allow=lambda user: user.id == "alice")
    def admin():
        return "admin"

    @app.get("/public")
    def public():
        return {"authenticated": current_user.is_authenticated, "id": current_user.id}

    @app.post("/change")
    def change():
        return "changed"

    @app.post("/hook")
    @exempt
    def hook():
        return "hooked"

    @app.get("/host")
    def host():
        cls = manager.token_class
        return {"origin": cls.get_origin_fqdn(), "root_domain": cls.get_root_domain()}

    return app


@pytest.fixture
def app():
    return make_app()


@pytest.fixture
def client(app):
    return app.test_client()


def manager_of(app):
    return app.extensions["vok_token"].manager


def login(client, user_id="alice", **kwargs):
    response = client.post("/login", data={"user_id": user_id}, **kwargs)
    assert response.status_code == 303
    return response


def login_redirect(response):
    """The next value of a redirect to the login view."""
    location = urllib.parse.urlsplit(response.headers["Location"])
    assert location.path == "/login"
    return urllib.parse.parse_qs(location.query)["next"][0]


def cookies_by_name(response):
    return {name: (value, attributes) for name, value, attributes in set_cookies(response)}


def expired_access_token(app, user_id="alice", session=1):
    class Expired(manager_of(app).token_class):
        ACCESS_TOKEN_LIFETIME = -60

    with app.test_request_context():
        return Expired.generate_access_token(user_id, Acl([]), {}, {"session": session})


def current_login(client, login_id=None):
    """Makes ``login_id`` (by default a new one) the client's current login (its marker); the
    token_info of a token made by hand for it. A login id of its own for each test: the apps
    of the tests share a store, in which other logins of the same user could end it."""
    login_id = login_id or secrets.token_urlsafe(16)
    client.set_cookie(MARKER, login_id)
    return {"login_id": login_id, "login_began": int(time.time())}


# -- cookies -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("base_url", "config", "secure", "samesite"),
    [
        ("http://localhost", {}, False, "Lax"),
        ("https://localhost", {}, True, "Lax"),
        ("http://localhost", {"COOKIE_SECURE": True}, True, "Lax"),
        ("https://localhost", {"COOKIE_SECURE": False, "COOKIE_SAMESITE": "Strict"}, False, "Strict"),
    ],
)
def test_login_sets_httponly_token_cookies_and_readable_headers(base_url, config, secure, samesite):
    app = make_app(**config)
    cls = manager_of(app).token_class
    token_cookies = {cls.ACCESS_TOKEN_NAME, cls.REFRESH_TOKEN_NAME, cls.REFRESH_SIGNAL_NAME}
    # Secure always on: the token cookies take the __Host- prefix; the marker is the root
    # domain's, as the root header, and keeps its name.
    assert token_cookies == (
        {f"__Host-{name}" for name in (ACCESS, REFRESH, SIGNAL)}
        if secure and "COOKIE_SECURE" in config
        else {ACCESS, REFRESH, SIGNAL}
    )
    cookies = cookies_by_name(login(app.test_client(), base_url=base_url))
    assert set(cookies) == {*token_cookies, ROOT, APP_HEADER, MARKER}
    for name, (_, attributes) in cookies.items():
        assert ("httponly" in attributes) == (name in {*token_cookies, MARKER}), name
        assert attributes["samesite"] == samesite
        assert ("secure" in attributes) == secure


def test_logout_expires_tokens_with_the_same_attributes_and_always_succeeds(client):
    login(client)
    response = client.post("/logout", headers={"Cookie": f"{ROOT}=!!not-base64"})
    assert response.status_code == 200
    response = client.post("/logout")
    cookies = cookies_by_name(response)
    assert json.loads(base64.b64decode(cookies[ROOT][0]))["login"] is False
    for name in (ACCESS, REFRESH, SIGNAL):
        assert cookies[name][1]["max-age"] == "0" and "httponly" in cookies[name][1]
    assert client.get("/private").status_code == 401
    # Without any cookie at all, a logout still answers.
    assert make_app().test_client().post("/logout").status_code == 200


# -- current_user and login_required --------------------------------------------------------


def test_a_logged_in_user(client):
    login(client)
    body = client.get("/private").json
    assert body["id"] == "alice" and body["acl"] == [["mail/*", "read"]] and body["session"] == 1
    assert body["refreshed"] is False
    assert client.get("/public").json == {"authenticated": True, "id": "alice"}
    assert client.get("/admin").status_code == 200


def test_allow_refuses_a_logged_in_user_with_403(client):
    login(client, "bob")
    assert client.get("/admin").status_code == 403


@pytest.mark.parametrize(
    ("path", "headers", "status", "next_path"),
    [
        ("/private?tab=1", HTML, 303, "/private?tab=1"),
        ("/private", {"Accept": "application/json"}, 401, None),
        ("/private", {}, 401, None),  # fetch() sends */*
        ("/api", HTML, 401, None),
        ("/admin", HTML, 303, "/admin"),
    ],
)
def test_a_logged_out_request(client, path, headers, status, next_path):
    response = client.get(path, headers=headers)
    assert response.status_code == status
    if next_path is None:
        assert "Location" not in response.headers
    else:
        assert login_redirect(response) == next_path
    assert client.get("/public").json == {"authenticated": False, "id": ""}


def test_the_login_redirect_never_carries_a_path_to_another_host(app):
    # A request for the path //evil.example/x: as a next it would lead off the site.
    environ = {"PATH_INFO": "//evil.example/x", "QUERY_STRING": "a=1"}
    with app.test_request_context(headers=HTML, environ_overrides=environ):
        response = manager_of(app).unauthorized()
    assert login_redirect(response) == "/evil.example/x?a=1"  # a path on this site


def test_login_view_as_a_path_and_a_custom_unauthorized_handler():
    app = make_app(LOGIN_VIEW="/sign-in?from=app")
    assert app.test_client().get("/private", headers=HTML).headers["Location"] == (
        "/sign-in?from=app&next=%2Fprivate"
    )
    manager_of(app).unauthorized_handler(lambda: ("who are you?", 418))
    assert app.test_client().get("/private", headers=HTML).status_code == 418


@pytest.mark.parametrize("access", ["missing", "expired", "forged"])
def test_implicit_refresh_from_the_refresh_token(app, client, access):
    login(client)
    if access == "missing":
        client.delete_cookie(ACCESS)
    elif access == "expired":
        client.set_cookie(ACCESS, expired_access_token(app))
    else:
        client.set_cookie(ACCESS, jwt.encode({"user_id": "mallory"}, OTHER_KEY, algorithm="HS512"))
    response = client.get("/private")
    assert response.status_code == 200
    assert response.json["id"] == "alice" and response.json["refreshed"] is True
    assert response.json["profile"] == {"nick_name": "Alice"}  # as the user loader gives it now
    info = {"session": 1, "login_id": client.get_cookie(MARKER).value, **LIFETIME_INFO}
    assert app.users.loads == [("alice", info)]  # reader claims are not passed on
    access_cookie = cookies_by_name(response)[ACCESS]
    assert "httponly" in access_cookie[1] and access_cookie[1]["samesite"] == "Lax"
    assert claims(access_cookie[0])["token_info"] == info  # the login id goes on
    assert "Cookie" in response.headers["Vary"]
    # The new access token serves the next request without another refresh.
    assert client.get("/private").json["refreshed"] is False
    assert len(app.users.loads) == 1


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"data": {"title": "draft", "body": "x" * 5000}}, "form"),
        ({"json": {"title": "draft", "tags": ["a", "b"]}}, "json"),
    ],
)
def test_a_post_with_an_expired_access_token_keeps_its_body(app, client, kwargs, expected):
    login(client)
    client.set_cookie(ACCESS, expired_access_token(app))
    response = client.post("/private", headers={"Sec-Fetch-Site": "same-origin"}, **kwargs)
    assert response.status_code == 200 and response.json["id"] == "alice"
    sent = kwargs["data"] if expected == "form" else kwargs["json"]
    assert response.json[expected] == sent
    assert ACCESS in cookies_by_name(response)


def test_a_revoked_session_is_refused_and_its_cookies_go(app, client):
    login(client)
    client.delete_cookie(ACCESS)
    app.users.session["alice"] = 2  # the password changed
    response = client.get("/private")
    assert response.status_code == 401
    cookies = cookies_by_name(response)
    assert {name for name, (_, attributes) in cookies.items() if attributes["max-age"] == "0"} == {
        ACCESS,
        REFRESH,
        SIGNAL,
        APP_HEADER,
    }
    assert ROOT not in cookies  # the shared root header is left alone
    assert client.get("/private").status_code == 401
    assert len(app.users.loads) == 1  # the refused refresh token is gone


def test_a_logout_elsewhere_logs_out_here(client):
    login(client)
    client.delete_cookie(ACCESS)
    root = header_value({"login": False})
    client.set_cookie(ROOT, root)
    assert client.get("/private").status_code == 401


def test_logout_in_a_refreshing_request_is_not_undone():
    app = make_app()

    @app.post("/refresh-then-logout")
    def refresh_then_logout():
        assert current_user.id == "alice"  # refreshed
        return manager_of(app).logout(flask.make_response("bye"))

    client = app.test_client()
    login(client)
    client.delete_cookie(ACCESS)
    response = client.post("/refresh-then-logout")
    assert cookies_by_name(response)[ACCESS][1]["max-age"] == "0"


def test_without_implicit_refresh_the_refresh_token_is_not_used():
    client = make_app(IMPLICIT_REFRESH=False).test_client()
    login(client)
    client.delete_cookie(ACCESS)
    assert client.get("/private").status_code == 401


def test_views_handlers_and_the_user_loader_run_through_the_apps_ensure_sync():
    class Recording(flask.Flask):
        def ensure_sync(self, func):
            self.synced.append(func.__name__)
            return super().ensure_sync(func)

    app = Recording("ensure_sync")
    app.synced = []
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
    manager = TokenManager(app)

    @manager.user_loader
    def load_user(user_id, token_info):
        return Acl([]), {}

    @manager.unauthorized_handler
    def who_are_you():
        return "who are you?", 401

    def is_alice(user):
        return user.id == "alice"

    @app.get("/")
    @login_required(allow=is_alice)
    def index():
        return current_user.id

    client = app.test_client()
    assert client.get("/").status_code == 401
    with app.test_request_context():
        client.set_cookie(REFRESH, manager.token_class.generate_refresh_token("alice", current_login(client)))
    assert client.get("/").get_data(as_text=True) == "alice"
    assert {"who_are_you", "load_user", "is_alice", "index"} <= set(app.synced)


def test_a_coroutine_view_runs_through_the_apps_ensure_sync(app, client):
    """A view that is a coroutine function goes to Flask's ensure_sync, which hands it to
    the app's async_to_sync; a plain view runs as it is."""
    handed = []

    def async_to_sync(func):
        handed.append(func.__name__)
        return lambda *args, **kwargs: asyncio.run(func(*args, **kwargs))

    app.async_to_sync = async_to_sync

    @app.get("/coroutine")
    @login_required
    async def coroutine():
        return current_user.id

    login(client)
    assert client.get("/coroutine").text == "alice"
    assert client.get("/private").json["id"] == "alice"
    assert handed == ["coroutine"]


@pytest.mark.parametrize(
    ("vary", "expected"),
    [(None, "Cookie"), ("Accept-Encoding", "Accept-Encoding, Cookie"), ("cookie", "cookie"), ("", "Cookie")],
)
def test_the_vary_header_names_the_cookie_once(app, client, vary, expected):
    @app.get("/varied")
    def varied():
        response = flask.make_response(current_user.id)
        if vary is not None:
            response.headers["Vary"] = vary
        return response

    login(client)
    assert client.get("/varied").headers.get_all("Vary") == [expected]


def test_requests_in_one_app_context_each_have_their_own_user(app, client):
    # A test that pushes an app context around its requests shares flask.g between them.
    login(client)
    with app.app_context():
        assert client.get("/public").json["id"] == "alice"
        assert app.test_client().get("/public").json["id"] == ""
        assert app.test_client().get("/private").status_code == 401


def test_a_refresh_without_a_user_loader_is_a_clear_error():
    app = flask.Flask("no_loader")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
    manager = TokenManager(app)

    @app.get("/")
    def index():
        return current_user.id

    client = app.test_client()
    with app.test_request_context():
        refresh = manager.token_class.generate_refresh_token("alice", current_login(client))
    client.set_cookie(REFRESH, refresh)
    with pytest.raises(RuntimeError, match="user_loader"):
        client.get("/")


# -- a refresh token kept to its own path --------------------------------------------------


@pytest.fixture
def narrow():
    app = make_app(REFRESH_TOKEN_PATH="/auth/refresh")
    client = app.test_client()
    login(client)
    client.delete_cookie(ACCESS)
    return client


def test_the_refresh_signal_sends_a_post_through_the_refresh_view_with_its_body(narrow):
    client = narrow
    headers = {"Sec-Fetch-Site": "same-origin"}
    response = client.post("/private?x=1", data={"title": "draft"}, headers=headers)
    assert response.status_code == 307
    assert response.headers["Location"] == "/auth/refresh?next=%2Fprivate%3Fx%3D1"
    response = client.post("/private?x=1", data={"title": "draft"}, headers=headers, follow_redirects=True)
    assert response.status_code == 200
    assert response.json["id"] == "alice" and response.json["form"] == {"title": "draft"}
    assert [r.request.path for r in response.history] == ["/private", "/auth/refresh"]
    assert client.get("/private").json["refreshed"] is False


@pytest.mark.parametrize(
    ("next_value", "location"),
    [(None, None), ("/private", "/private"), ("https://evil.example/", "/"), ("/\t/evil.example", "/")],
)
def test_the_refresh_view(narrow, next_value, location):
    client = narrow
    query = {} if next_value is None else {"next": next_value}
    response = client.post("/auth/refresh", query_string=query)
    assert response.status_code == (204 if location is None else 307)
    assert response.headers.get("Location") == location
    assert ACCESS in cookies_by_name(response)


def test_the_refresh_view_without_a_refresh_token_goes_to_the_login(narrow):
    client = narrow
    client.delete_cookie(REFRESH, path="/auth/refresh")
    response = client.get("/auth/refresh", query_string={"next": "/private"}, headers=HTML)
    assert login_redirect(response) == "/private"
    assert client.get("/private", headers=HTML).status_code == 307  # the signal is still there


def test_the_refresh_view_of_an_app_mounted_under_application_root():
    """REFRESH_TOKEN_PATH is the cookie's path, as the browser sees it; inside an app mounted
    at APPLICATION_ROOT (SCRIPT_NAME, DispatcherMiddleware) the refresh view is served there."""
    app = make_app(flask_config={"APPLICATION_ROOT": "/mail"}, REFRESH_TOKEN_PATH="/mail/auth/refresh")
    client = app.test_client()
    mounted = {"base_url": "http://localhost/mail/"}
    login(client, **mounted)
    client.delete_cookie(ACCESS)
    response = client.get("/private", follow_redirects=True, **mounted)
    assert response.status_code == 200 and response.json["id"] == "alice"
    assert [(r.request.root_path, r.request.path) for r in response.history] == [
        ("/mail", "/private"),
        ("/mail", "/auth/refresh"),
    ]


def test_a_refresh_token_path_outside_application_root_is_refused():
    with pytest.raises(TokenConfigError, match="VOK_TOKEN_REFRESH_TOKEN_PATH '/auth/refresh' is outside"):
        make_app(flask_config={"APPLICATION_ROOT": "/mail"}, REFRESH_TOKEN_PATH="/auth/refresh")


# -- cross-site requests -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("path", "headers", "status"),
    [
        ("/change", {"Sec-Fetch-Site": "cross-site"}, 403),
        ("/change", {"Sec-Fetch-Site": "same-site"}, 403),
        ("/change", {"Sec-Fetch-Site": "cross-site", "Origin": "http://localhost"}, 403),
        ("/change", {"Sec-Fetch-Site": "same-origin, cross-site"}, 403),
        ("/change", {"Sec-Fetch-Site": ""}, 403),
        ("/change", {"Sec-Fetch-Site": "same-origin"}, 200),
        ("/change", {"Sec-Fetch-Site": "none"}, 200),
        ("/change", {"Origin": "https://evil.example"}, 403),
        ("/change", {"Origin": "null"}, 403),
        ("/change", {"Origin": "http://localhost:8080"}, 403),
        ("/change", {"Origin": "https://localhost"}, 403),
        ("/change", {"Origin": "http://evil.example\\@localhost"}, 403),
        ("/change", {"Origin": "http://localhost"}, 200),
        ("/change", {"Origin": "HTTP://LOCALHOST:80"}, 200),
        ("/change", {}, 200),  # curl, a server, a test: not a browser page
        ("/change", {"Sec-Fetch-Site": "cross-site", "Origin": "https://portal.example.org"}, 200),
        ("/change", {"Origin": "https://portal.example.org:443"}, 200),
        ("/hook", {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}, 200),
    ],
)
def test_cross_site_requests_are_refused(path, headers, status):
    client = make_app(TRUSTED_ORIGINS="https://portal.example.org").test_client()
    assert client.post(path, headers=headers).status_code == status


def test_an_exempt_blueprint_exempts_its_views_and_no_others():
    """As with Flask-WTF's csrf.exempt, a blueprint may be exempt as a whole (nested ones too)."""
    app = make_app()
    hooks, inner = flask.Blueprint("hooks", __name__), flask.Blueprint("inner", __name__)
    hooks.add_url_rule("/mail", "mail", lambda: "hooked", methods=["POST"])
    inner.add_url_rule("/deep", "deep", lambda: "deep", methods=["POST"])
    hooks.register_blueprint(inner)
    assert exempt(hooks) is hooks
    app.register_blueprint(hooks, url_prefix="/hooks")
    client = app.test_client()
    headers = {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}
    assert client.post("/hooks/mail", headers=headers).text == "hooked"
    assert client.post("/hooks/deep", headers=headers).text == "deep"
    assert client.post("/change", headers=headers).status_code == 403


@pytest.mark.parametrize("method", ["GET", "HEAD", "OPTIONS"])
def test_safe_methods_and_a_disabled_check_pass(method):
    headers = {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}
    assert make_app().test_client().open("/public", method=method, headers=headers).status_code == 200
    assert make_app(CSRF_PROTECT=False).test_client().post("/change", headers=headers).status_code == 200


def test_a_cross_site_post_cannot_log_in_or_out(client):
    login(client)
    headers = {"Sec-Fetch-Site": "cross-site"}
    assert client.post("/logout", headers=headers).status_code == 403
    assert client.post("/login", data={"user_id": "bob"}, headers=headers).status_code == 403
    assert client.get("/private").json["id"] == "alice"


# -- X-Forwarded-Host --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("config", "forwarded", "origin"),
    [
        ({}, "evil.example", "internal"),
        ({}, "mail.example.org", "internal"),
        ({"TRUST_FORWARDED_HOST": True}, "mail.example.org", "mail.example.org"),
        ({"TRUST_FORWARDED_HOST": True}, "evil.example, mail.example.org", "mail.example.org"),
        ({"TRUST_FORWARDED_HOST": 2}, "evil.example, mail.example.org, proxy.internal", "mail.example.org"),
        ({"TRUST_FORWARDED_HOST": 2}, "mail.example.org", "internal"),  # fewer values than proxies
        ({"TRUST_FORWARDED_HOST": True}, "evil.example/x", "internal"),
        ({"TRUST_FORWARDED_HOST": True}, "a.example.org Set-Cookie: x=1", "internal"),
        ({"TRUST_FORWARDED_HOST": True}, "a.example.org\tb", "internal"),
        ({"TRUST_FORWARDED_HOST": True}, "user@evil.example", "internal"),
        ({"TRUST_FORWARDED_HOST": True}, "a" * 300 + ".example.org", "internal"),
        ({"TRUST_FORWARDED_HOST": True}, "", "internal"),
    ],
)
def test_a_clients_forwarded_host_is_ignored_unless_trusted(config, forwarded, origin):
    client = make_app(**config).test_client()
    headers = {"X-Forwarded-Host": forwarded}
    assert client.get("/host", base_url="http://internal", headers=headers).json["origin"] == origin
    root = cookies_by_name(login(client, base_url="http://internal", headers=headers))[ROOT][1]
    # Without a forwarded host the class takes the host as it is for the root domain; a host
    # of one label ("internal") is a public suffix, and its root header host-only.
    assert root.get("domain") == ("example.org" if origin == "mail.example.org" else None)


def test_proxy_fix_with_x_host_decides_the_forwarded_host():
    app = make_app()
    app.wsgi_app = ProxyFix(app.wsgi_app, x_host=1)
    headers = {"X-Forwarded-Host": "evil.example, mail.example.org"}
    client = app.test_client()
    assert client.get("/host", base_url="http://internal", headers=headers).json == {
        "origin": "mail.example.org",
        "root_domain": "example.org",
    }
    app.wsgi_app = ProxyFix(app.wsgi_app.app, x_for=1)  # no x_host: the header is the client's
    assert client.get("/host", base_url="http://internal", headers=headers).json["origin"] == "internal"


def test_the_own_origin_behind_a_trusted_proxy_is_the_forwarded_host():
    client = make_app(TRUST_FORWARDED_HOST=True).test_client()
    headers = {"X-Forwarded-Host": "mail.example.org", "Origin": "http://mail.example.org"}
    assert client.post("/change", base_url="http://internal", headers=headers).status_code == 200
    headers["X-Forwarded-Host"] = "evil.example"
    assert client.post("/change", base_url="http://internal", headers=headers).status_code == 403


# -- two applications ------------------------------------------------------------------------


def test_two_apps_in_one_process_keep_their_own_keys_and_settings():
    saved = list(FlaskToken.keys)
    first = make_app(ACCESS_TOKEN_LIFETIME=600)
    second = make_app(KEYS=f"{OTHER_KEY} {KEY}", ACCESS_TOKEN_LIFETIME=60)
    first_class, second_class = manager_of(first).token_class, manager_of(second).token_class
    assert issubclass(first_class, FlaskToken) and first_class is not second_class
    assert first_class.keys == [KEY] and second_class.keys == [OTHER_KEY, KEY]
    assert (first_class.ACCESS_TOKEN_LIFETIME, second_class.ACCESS_TOKEN_LIFETIME) == (600, 60)
    assert FlaskToken.keys == saved and FlaskToken.ACCESS_TOKEN_LIFETIME == 3600

    second_client = second.test_client()
    login(second_client)
    access = second_client.get_cookie(ACCESS).value
    first_client = first.test_client()
    first_client.set_cookie(ACCESS, access)
    current_login(first_client, second_client.get_cookie(MARKER).value)
    assert first_client.get("/private").status_code == 401  # signed with OTHER_KEY
    first_class.keys.insert(0, OTHER_KEY)  # rotating one app's ring leaves the other alone
    assert first_client.get("/private").status_code == 200 and second_class.keys == [OTHER_KEY, KEY]


# -- configuration errors -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("config", "message"),
    [
        ({"VOK_TOKEN_KEYS": []}, "KEYS is empty"),
        ({"VOK_TOKEN_KEYS": "   "}, "KEYS is empty"),
        ({"VOK_TOKEN_KEYS": None}, "KEYS is missing"),
        ({"VOK_TOKEN_KEYS": KEY.encode()}, "KEYS must be a list of keys, .* not bytes"),
        ({"VOK_TOKEN_KEYS": 42}, "KEYS must be a list of keys, .* not int"),
        ({"VOK_TOKEN_KEYS": [KEY, "short-secret"]}, r"KEYS\[1\] is 12 bytes long, .* at least 64"),
        ({"VOK_TOKEN_KEYS": [KEY, 42]}, r"KEYS\[1\] is a int"),
        (
            {"VOK_TOKEN_ACCES_TOKEN_LIFETIME": 60},
            "Unknown setting VOK_TOKEN_ACCES_TOKEN_LIFETIME; did you mean",
        ),
        ({"VOK_TOKEN_CRSF_PROTECT": False}, "did you mean VOK_TOKEN_CSRF_PROTECT"),
        ({"VOK_TOKEN_ACCESS_TOKEN_LIFETIME": 0}, "ACCESS_TOKEN_LIFETIME must be a number of seconds"),
        ({"VOK_TOKEN_ACCESS_TOKEN_LIFETIME": "soon"}, "ACCESS_TOKEN_LIFETIME must be a number of seconds"),
        ({"VOK_TOKEN_REFRESH_TOKEN_PATH": "auth"}, "REFRESH_TOKEN_PATH must be a cookie path"),
        ({"VOK_TOKEN_ACCESS_TOKEN_PATH": "/a; Domain=evil"}, "ACCESS_TOKEN_PATH must be a cookie path"),
        ({"VOK_TOKEN_ACCESS_TOKEN_NAME": "a b"}, "ACCESS_TOKEN_NAME must be a valid cookie name"),
        ({"VOK_TOKEN_REFRESH_SIGNAL_NAME": "vok_refresh_token"}, "cookie names must differ"),
        ({"VOK_TOKEN_COOKIE_SAMESITE": "sometimes"}, "COOKIE_SAMESITE must be"),
        ({"VOK_TOKEN_COOKIE_SAMESITE": "None"}, "needs VOK_TOKEN_COOKIE_SECURE = True"),
        ({"VOK_TOKEN_CSRF_PROTECT": "maybe"}, "CSRF_PROTECT must be True or False"),
        ({"VOK_TOKEN_TRUSTED_ORIGINS": ["https://a.example/path"]}, "is not an origin"),
        ({"VOK_TOKEN_TRUST_FORWARDED_HOST": -1}, "TRUST_FORWARDED_HOST must be a whole number"),
        ({"VOK_TOKEN_APP_INFO": ["Inbox"]}, "APP_INFO must be a dict"),
    ],
)
def test_init_app_errors_are_clear(config, message):
    app = flask.Flask("misconfigured")
    app.config["VOK_TOKEN_KEYS"] = [KEY]
    app.config.update(config)
    with pytest.raises(TokenConfigError, match=message) as error:
        TokenManager(app)
    assert "short-secret" not in str(error.value)  # a key never ends up in a message
    assert "vok_token" not in app.extensions


def test_settings_from_environment_strings():
    app = make_app(
        KEYS=f"  {KEY}\n{OTHER_KEY} ", ACCESS_TOKEN_LIFETIME="900", CSRF_PROTECT="off", COOKIE_SECURE="true"
    )
    manager = manager_of(app)
    assert manager.token_class.keys == [KEY, OTHER_KEY] and manager.token_class.ACCESS_TOKEN_LIFETIME == 900
    assert manager.options[config.CSRF_PROTECT] is False and manager.options[config.COOKIE_SECURE] is True


def test_one_manager_per_app():
    app = make_app()
    with pytest.raises(RuntimeError, match="has a TokenManager already"):
        TokenManager(app)
    with pytest.raises(RuntimeError, match="has a TokenManager already"):
        manager_of(app).init_app(app)


def test_every_class_setting_has_a_vok_token_setting():
    names = {name for name in vars(FlaskToken) if name.isupper()}
    assert names <= {setting.name for setting in SETTINGS}


# -- safe next -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "target",
    [
        None,
        42,
        "",
        "mail",
        "https://evil.example/",
        "//evil.example",
        "/\\evil.example",
        "/\t/evil.example",
        "/\n/evil.example",
        "/a\r\nSet-Cookie: x=1",
        "/\x00",
        "/a\x7f",
        "javascript:alert(1)",
        " /private",
        "/" + "a" * 3000,
    ],
)
def test_safe_next_refuses_a_way_off_the_site(target):
    assert safe_next(target) == "/"
    assert safe_next(target, default="/home") == "/home"


@pytest.mark.parametrize("target", ["/", "/private?tab=1&x=%2F%2F", "/a/b#top", "/caf\u00e9", "/.//x"])
def test_safe_next_keeps_a_path_on_the_site(target):
    assert safe_next(target) == target


def test_a_hostile_next_in_the_login_form_goes_home(client):
    response = login(client, query_string={"next": "/\t/evil.example"})
    assert response.headers["Location"] == "/"


# -- hostile cookies ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cookies",
    [
        {ACCESS: "x" * 4000},
        {ACCESS: "a.b.c", REFRESH: "a.b.c", SIGNAL: "a.b.c"},
        {REFRESH: jwt.encode({"user_id": "alice", "name": REFRESH}, OTHER_KEY, algorithm="HS512")},
        {ROOT: "%%%", APP_HEADER: "W10="},
        {REFRESH: jwt.encode({"user_id": "alice", "name": REFRESH, "exp": 2**40}, None, algorithm="none")},
        {REFRESH: jwt.encode({"user_id": "alice", "name": REFRESH, "exp": 2**40}, KEY, algorithm="HS256")},
    ],
)
def test_hostile_cookies_give_an_anonymous_user(cookies):
    app = make_app()
    client = app.test_client()
    for name, value in cookies.items():
        client.set_cookie(name, value)
    assert client.get("/public").json == {"authenticated": False, "id": ""}
    assert client.get("/private").status_code == 401
    assert client.post("/logout").status_code == 200
    assert app.users.loads == []


# -- password reset ----------------------------------------------------------------------------


def test_password_reset_tokens_carry_a_fingerprint_and_are_spent_by_a_change(app):
    manager = manager_of(app)
    stored = {"alice": "scrypt:32768:8:1$salt$0123abcd", "bob": "scrypt:32768:8:1$salt$4567ef01"}
    with app.test_request_context():
        token = manager.password_reset_token("alice", stored["alice"], {"purpose": "reset"})
        bob_token = manager.password_reset_token("bob", stored["bob"])
    assert stored["alice"] not in token and "0123abcd" not in json.dumps(claims(token))
    assert manager.check_password_reset_token(token, stored.get) == ("alice", {"purpose": "reset"})
    # Rotation: the link made before it still checks out.
    manager.token_class.keys.insert(0, OTHER_KEY)
    assert manager.check_password_reset_token(token, stored.get) == ("alice", {"purpose": "reset"})
    # Another user's hash, a changed hash, no user, a token of another kind or from elsewhere.
    assert manager.check_password_reset_token(bob_token, lambda user_id: stored["alice"]) is None
    stored["alice"] = "scrypt:32768:8:1$salt$ffffffff"
    assert manager.check_password_reset_token(token, stored.get) is None
    assert manager.check_password_reset_token(bob_token, lambda user_id: None) is None
    with app.test_request_context():
        refresh = manager.token_class.generate_refresh_token("bob", {})
    assert manager.check_password_reset_token(refresh, stored.get) is None
    forged = jwt.encode(
        {"user_id": "bob", "name": "vok_password_reset_token", "password": "\u00e9", "exp": 2**40},
        OTHER_KEY,
        algorithm="HS512",
    )
    assert manager.check_password_reset_token(forged, stored.get) is None
    assert manager.check_password_reset_token(None, stored.get) is None


# -- the test helper, the import error -----------------------------------------------------


@pytest.mark.parametrize("base_url", ["http://localhost", "https://mail.example.org"])
def test_login_test_client(base_url):
    app = make_app()
    client = app.test_client()
    manager_of(app).login_test_client(
        client, "bob", Acl([["wiki/*", "*"]]), {"nick_name": "Bob"}, {"session": 1}, base_url=base_url
    )
    body = client.get("/private", base_url=base_url).json
    assert body["id"] == "bob" and body["acl"] == [["wiki/*", "*"]] and body["session"] == 1


@pytest.mark.parametrize(
    "config",
    [
        {"SERVER_NAME": "mail.example.org"},
        {
            "SERVER_NAME": "mail.example.org:8443",
            "PREFERRED_URL_SCHEME": "https",
            "APPLICATION_ROOT": "/mail",
        },
    ],
)
def test_login_test_client_logs_in_where_the_test_client_sends_its_requests(config):
    """Without base_url, the cookies go to the host the app's test client asks by default."""
    app = make_app()
    app.config.update(config)
    client = app.test_client()
    manager_of(app).login_test_client(client, "bob", token_info={"session": 1})
    assert client.get("/private").json["id"] == "bob"


def test_without_vok_engine_the_import_says_how_to_install_it():
    code = "import sys; sys.modules['vok_engine'] = None; import vok_token.flask"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert result.returncode == 1
    assert (
        "ModuleNotFoundError: The application framework package vok_engine, which vok_token needs"
        in result.stderr
    )
    assert "pip install ./stand-ins/vok_engine" in result.stderr


def test_current_user_outside_an_app_with_a_manager_is_a_clear_error():
    with flask.Flask("bare").test_request_context(), pytest.raises(RuntimeError, match="No TokenManager"):
        _ = current_user.id


def test_every_setting_is_declared_once_under_its_own_name():
    names = [setting.name for setting in SETTINGS]
    assert len(set(names)) == len(names)
    assert all(getattr(config, setting.name) is setting for setting in SETTINGS)
    assert all(setting.doc and "\n" not in setting.doc for setting in SETTINGS)


def test_every_public_name_says_what_it_is():
    import vok_token.flask

    for name in vok_token.flask.__all__:
        obj = getattr(vok_token.flask, name)
        if name not in ("SETTINGS", "current_user"):  # data: documented where they are set
            assert inspect.getdoc(obj), name
    for name, member in vars(TokenManager).items():
        if not name.startswith("_") and callable(member):
            assert inspect.getdoc(member), name
