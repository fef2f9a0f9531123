"""vok_token.flask as Flask teams build and run apps: one manager for many apps, errors at the
first request, warnings that explain, standalone apps, templates, signals, the test client
helper, apps without access control and the per-request check.

Each app here is made the way an app factory makes it: a manager made once
(``tokens = TokenManager()``), ``tokens.init_app(app)`` for each app.
"""

import base64
import contextlib
import datetime
import html
import json

import flask
import jwt
import pytest
from support.helpers import LIFETIME_INFO, set_cookies
from support.model import header_value
from vok_engine import Acl
from werkzeug.middleware.proxy_fix import ProxyFix

from vok_token.flask import (
    TokenConfigError,
    TokenManager,
    current_user,
    login_required,
    request_refused,
    token_refreshed,
    user_logged_in,
    user_logged_out,
)
from vok_token.flask import logging as logging_module

KEY = "apps-key-one-" + "a" * 64
OTHER_KEY = "apps-key-two-" + "b" * 64
ACCESS, REFRESH, SIGNAL = "vok_access_token", "vok_refresh_token", "vok_refresh_signal"
ROOT, APP_HEADER, MARKER = "vok_root_header_token", "vok_app_header_token", "vok_login"
TOKEN_COOKIES = {ACCESS, REFRESH, SIGNAL}
HTML = {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}
JSON = {"Accept": "application/json"}
CROSS_SITE = {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}


class Users:
    """The user store: a session number that a password change bumps; what the loader gave."""

    def __init__(self):
        self.session = {"alice": 1, "bob": 1}
        self.loads = []

    def load(self, user_id, token_info):
        self.loads.append((user_id, dict(token_info)))
        if self.session.get(user_id) != token_info.get("session"):
            return None
        return Acl([["notes/*", "*"]]), {"nick_name": user_id.title(), "loaded": len(self.loads)}


def build(tokens, users, name="notes", loader=True, **settings):
    """An app as a factory makes it, served by ``tokens``."""
    app = flask.Flask(name)
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_LOGIN_VIEW="login")
    app.config.update({f"VOK_TOKEN_{setting}": value for setting, value in settings.items()})
    tokens.init_app(app)
    if loader and tokens._callbacks.user_loader is None:
        tokens.user_loader(users.load)

    @app.get("/login")
    def login():
        return "the login form"

    @app.post("/login")
    def do_login():
        user_id = flask.request.form["user_id"]
        rights = (Acl([["notes/*", "read"]]), {"nick_name": "At login"})
        return tokens.login(
            flask.make_response("welcome"), user_id, *rights, {"session": users.session[user_id]}
        )

    @app.post("/logout")
    def logout():
        return tokens.logout(flask.make_response("bye"))

    @app.route("/private", methods=["GET", "POST"])
    @login_required
    def private():
        return {
            "id": current_user.id,
            "acl": current_user.acl.get_display_data()["content"],
            "profile": current_user.profile,
            "refreshed": current_user.refreshed,
            "app": flask.current_app.name,
        }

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

    @app.get("/page")
    def page():
        return flask.render_template_string(
            "{% if current_user.is_authenticated %}{{ current_user.profile.nick_name }}"
            "{% else %}anonymous{% endif %}"
        )

    @app.get("/plain")
    def plain():
        return flask.render_template_string("no user here")

    return app


def login(client, user_id="alice", **kwargs):
    response = client.post("/login", data={"user_id": user_id}, **kwargs)
    assert response.status_code == 200, response.text
    return response


def cookies_by_name(response):
    return {name: (value, attributes) for name, value, attributes in set_cookies(response)}


def warnings_of(caplog):
    return [record.getMessage() for record in caplog.records if record.name == "vok_token"]


@pytest.fixture(autouse=True)
def fresh_throttles():
    """Each test starts as a new process would: no warning given yet."""
    limits = (
        logging_module.KEY_MISMATCH,
        logging_module.PLAIN_HTTP,
        logging_module.SECURE_OVER_HTTP,
        *logging_module.CROSS_SITE.values(),
    )
    for limit in limits:
        limit.reset()
    yield
    for limit in limits:
        limit.reset()


@pytest.fixture
def users():
    return Users()


@pytest.fixture
def tokens():
    return TokenManager()


@pytest.fixture
def app(tokens, users):
    return build(tokens, users)


@pytest.fixture
def client(app):
    return app.test_client()


@contextlib.contextmanager
def received(signal, app):
    """The (sender, kwargs) of every time ``signal`` is sent by ``app`` within the block."""
    calls = []

    def receiver(sender, **kwargs):
        calls.append((sender, kwargs))

    with signal.connected_to(receiver, sender=app):
        yield calls


# -- one manager, many apps ------------------------------------------------------------------------


def test_one_manager_serves_two_apps_side_by_side(tokens, users):
    first = build(tokens, users, "first", ACCESS_TOKEN_LIFETIME=600)
    second = build(tokens, users, "second", KEYS=[OTHER_KEY], ACCESS_TOKEN_LIFETIME=60, LOGIN_VIEW="/sign-in")
    assert first.extensions["vok_token"].manager is second.extensions["vok_token"].manager is tokens
    one, two = first.test_client(), second.test_client()
    login(one, "alice")
    login(two, "bob")
    # Requests to both, taking turns, each with its own app's keys and settings.
    for _ in range(2):
        assert one.get("/private").json["id"] == "alice"
        assert two.get("/private").json["id"] == "bob"
    for app, client, lifetime in ((first, one, "600"), (second, two, "60")):
        access = cookies_by_name(login(client, "alice"))[ACCESS]
        assert access[1]["max-age"] == lifetime
        with app.app_context():
            assert tokens.token_class is app.extensions["vok_token"].token_class
    with first.app_context():
        first_keys = tokens.token_class.keys
    with second.app_context():
        assert (first_keys, tokens.token_class.keys) == ([KEY], [OTHER_KEY])

    # A token of one app is no token for the other.
    stolen = two.get_cookie(ACCESS).value
    intruder = first.test_client()
    intruder.set_cookie(ACCESS, stolen)
    assert intruder.get("/private").status_code == 401
    intruder = second.test_client()
    intruder.set_cookie(ACCESS, one.get_cookie(ACCESS).value)
    assert intruder.get("/private").status_code == 401

    # The one user loader renews the access token in either app; each redirects to its own login.
    two.delete_cookie(ACCESS)
    assert two.get("/private").json == {
        "id": "alice",
        "acl": [["notes/*", "*"]],
        "profile": {"nick_name": "Alice", "loaded": 1},
        "refreshed": True,
        "app": "second",
    }
    # Its token_info as the login gave it, with the login's id, without the reader's claims.
    assert users.loads == [
        ("alice", {"session": 1, "login_id": two.get_cookie(MARKER).value, **LIFETIME_INFO})
    ]
    assert first.test_client().get("/private", headers=HTML).headers["Location"] == "/login?next=/private"
    assert (
        second.test_client().get("/private", headers=HTML).headers["Location"] == "/sign-in?next=%2Fprivate"
    )


def test_outside_a_request_the_manager_needs_to_know_the_app(tokens, users):
    with pytest.raises(RuntimeError, match="serves no app yet"):
        _ = tokens.token_class
    first = build(tokens, users, "first")
    assert tokens.token_class is first.extensions["vok_token"].token_class  # its only app
    second = build(tokens, users, "second", KEYS=[OTHER_KEY])
    with pytest.raises(
        RuntimeError,
        match="serves several apps, and this code runs outside all of them. Use it inside a request",
    ):
        _ = tokens.options
    with second.test_request_context():
        assert tokens.token_class.keys == [OTHER_KEY]
    # The context of an app another manager serves: this manager's only app.
    other_manager_app = build(TokenManager(), users, "third")
    lonely = TokenManager()
    only = build(lonely, users, "fourth")
    with other_manager_app.app_context():
        assert lonely.token_class is only.extensions["vok_token"].token_class


# -- what an app lacks, at its first request ----------------------------------------------------


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({}, RuntimeError, "The app 'notes' has no user loader"),
        (
            {"IMPLICIT_REFRESH": False, "REFRESH_TOKEN_PATH": "/auth/refresh"},
            RuntimeError,
            "no user loader, which the refresh view asks .*; or set VOK_TOKEN_REFRESH_VIEW = False[.]$",
        ),
        (
            {"IMPLICIT_REFRESH": False, "CHECK_EVERY_REQUEST": True},
            RuntimeError,
            "no user loader, which the check of every request asks .*; or set VOK_TOKEN_CHECK_EVERY_REQUEST = False[.]$",
        ),
        ({"IMPLICIT_REFRESH": False}, None, None),
    ],
)
def test_a_missing_user_loader_stops_the_first_request(tokens, users, settings, error, message):
    app = build(tokens, users, loader=False, **settings)
    client = app.test_client()
    if error is None:
        assert client.get("/public").status_code == 200
        return
    # The first request, a public page without any cookie: not a request an hour later.
    for _ in range(2):  # and every one after it, until the loader is there
        with pytest.raises(error, match=message):
            client.get("/public")
    tokens.user_loader(users.load)
    assert client.get("/public").json == {"authenticated": False, "id": ""}


@pytest.mark.parametrize(
    ("view", "message"),
    [
        (
            "logon",
            r"VOK_TOKEN_LOGIN_VIEW = 'logon' is no endpoint of the app 'notes' \(did you mean 'login'\?\)",
        ),
        (
            "auth.sign_in",
            r"VOK_TOKEN_LOGIN_VIEW = 'auth.sign_in' is no endpoint .*Set it to the login view's endpoint",
        ),
        ("auth.login", None),  # a blueprint registered after init_app
        ("/login", None),
    ],
)
def test_an_unknown_login_view_stops_the_first_request(tokens, users, view, message):
    app = build(tokens, users, LOGIN_VIEW=view)
    blueprint = flask.Blueprint("auth", __name__)
    blueprint.add_url_rule("/auth/login", "login", lambda: "the login form")
    app.register_blueprint(blueprint)
    client = app.test_client()
    if message is None:
        assert client.get("/private", headers=HTML).status_code == 303
        return
    with pytest.raises(TokenConfigError, match=message):
        client.get("/public")


def test_outside_testing_the_first_request_is_a_500_with_the_reason_logged(tokens, users, caplog):
    app = build(tokens, users, loader=False)
    app.config["TESTING"] = False
    assert app.test_client().get("/public").status_code == 500
    assert any(
        "has no user loader" in str(record.exc_info[1]) for record in caplog.records if record.exc_info
    )


# -- a token that no key verifies -------------------------------------------------------------------


def token_signed_with(app, key, kind="access", **class_settings):
    """A token of ``app``'s issuer and settings, signed with ``key``."""
    token_class = app.extensions["vok_token"].token_class
    signer = type("Signer", (token_class,), {"keys": [key], **class_settings})
    with app.test_request_context():
        if kind == "access":
            return signer.generate_access_token("alice", Acl([]), {}, {"session": 1})
        return signer.generate_refresh_token("alice", {"session": 1})


def test_a_token_no_key_verifies_is_logged_at_most_once_a_minute(app, caplog, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(logging_module, "monotonic", lambda: now[0])
    client = app.test_client()
    client.set_cookie(ACCESS, token_signed_with(app, OTHER_KEY))
    client.set_cookie(REFRESH, token_signed_with(app, OTHER_KEY, "refresh"))
    assert client.get("/public").json["authenticated"] is False
    (warning,) = warnings_of(caplog)
    assert warning.startswith("a vok_access_token cookie of this issuer ('vok_token') is verified by no key")
    assert "every worker must get the same VOK_TOKEN_KEYS" in warning
    assert "FLASK_VOK_TOKEN_KEYS" in warning and "secrets.token_urlsafe()" in warning
    for _ in range(3):
        client.get("/public")
    now[0] += 59
    client.get("/public")
    assert len(warnings_of(caplog)) == 1
    now[0] += 2
    client.delete_cookie(ACCESS)  # the refresh token alone: logged as well
    client.get("/public")
    assert len(warnings_of(caplog)) == 2 and "a vok_refresh_token cookie" in warnings_of(caplog)[1]


def deeply_nested_token(depth=1400):
    def segment(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    payload = b'{"iss": "vok_token", "name": "vok_access_token", "a": ' + b"[" * depth + b"]" * depth + b"}"
    return ".".join(segment(part) for part in (b'{"alg": "HS512"}', payload, b"signature"))


def expired(app):
    return token_signed_with(app, KEY, ACCESS_TOKEN_LIFETIME=-60)


@pytest.mark.parametrize(
    "cookies",
    [
        pytest.param(lambda app: {ACCESS: expired(app)}, id="expired"),
        pytest.param(
            lambda app: {ACCESS: token_signed_with(app, OTHER_KEY, ISSUER_ID="elsewhere")}, id="issuer"
        ),
        pytest.param(lambda app: {ACCESS: token_signed_with(app, OTHER_KEY, "refresh")}, id="kind"),
        pytest.param(
            lambda app: {ACCESS: token_signed_with(app, OTHER_KEY, ACCESS_TOKEN_LIFETIME=-60)}, id="old"
        ),
        pytest.param(
            lambda app: {ACCESS: token_signed_with(app, KEY), ROOT: header_value({"login": False})},
            id="logged-out",
        ),
        pytest.param(
            lambda app: {
                ACCESS: jwt.encode(
                    {"user_id": "a", "name": ACCESS, "iss": "vok_token", "exp": 2**40},
                    OTHER_KEY,
                    algorithm="HS256",
                )
            },
            id="hs256",
        ),
        pytest.param(
            lambda app: {
                ACCESS: jwt.encode(
                    {"name": ACCESS, "iss": "vok_token", "exp": "soon"}, OTHER_KEY, algorithm="HS512"
                )
            },
            id="exp-text",
        ),
        pytest.param(lambda app: {ACCESS: "a.b.c", REFRESH: "x" * 4000}, id="garbage"),
        pytest.param(lambda app: {ACCESS: "eyJhbGciOiJIUzUxMiJ9." + "W" * 3000 + ".c2ln"}, id="not-json"),
        pytest.param(lambda app: {ACCESS: deeply_nested_token()}, id="nested"),
    ],
)
def test_tokens_that_explain_their_refusal_are_not_logged(app, caplog, cookies):
    client = app.test_client()
    for name, value in cookies(app).items():
        client.set_cookie(name, value)
    assert client.get("/public").json["authenticated"] is False
    assert warnings_of(caplog) == []


# -- cross-site refusals ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("accept", "content_type"),
    [
        (HTML, "text/html"),
        (JSON, "application/json"),
        ({}, "text/html"),  # no preference: HTML, as for every refusal but an API's
        ({"Accept": "*/*"}, "text/html"),
    ],
)
def test_a_cross_site_refusal_explains_itself(client, caplog, accept, content_type):
    response = client.post("/change", headers={**CROSS_SITE, **accept})
    assert response.status_code == 403 and response.mimetype == content_type
    text = response.json["message"] if content_type == "application/json" else html.unescape(response.text)
    assert "Cross-site request refused. The browser sent it from another page than this site's own" in text
    assert "VOK_TOKEN_TRUSTED_ORIGINS" in text and "exempt" in text and "ProxyFix" in text
    (warning,) = warnings_of(caplog)
    assert warning == (
        "cross-site request refused (403): 'POST' '/change': the browser sent it from another page "
        "than this site's own (Sec-Fetch-Site 'cross-site'); Origin 'https://evil.example'. If it "
        'should pass: "Cross-site requests" in the guide (trusted origins, @exempt, ProxyFix).'
    )


def test_an_origin_of_another_scheme_points_at_the_tls_proxy(client, caplog):
    response = client.post("/change", headers={"Origin": "https://localhost", **JSON})
    assert response.status_code == 403
    reason = "Origin 'https://localhost' is not this site's own origin 'http://localhost' (another scheme: a TLS proxy"
    assert f"Cross-site request refused. Its {reason}" in response.json["message"]
    assert f"'POST' '/change': its {reason}" in warnings_of(caplog)[0]
    assert "; Host 'localhost', X-Forwarded-Host (none). If it should pass" in warnings_of(caplog)[0]


def test_hostile_headers_cannot_forge_log_lines_or_the_answer(client, caplog):
    # Raw values a test client would refuse to send; a server hands them on as they come.
    environ = {
        "HTTP_ORIGIN": "https://evil.example\r\n<script>alert(1)</script>" + "o" * 10_000,
        "HTTP_REFERER": "https://evil.example/" + "r" * 10_000,
        "HTTP_X_FORWARDED_HOST": "a\nINFO forged line",
    }
    response = client.post("/change\u202e" + "p" * 10_000, headers=HTML, environ_overrides=environ)
    assert response.status_code == 403
    assert "<script>" not in response.text and "&lt;script&gt;" in response.text
    assert len(response.text) < 1000
    (warning,) = warnings_of(caplog)
    assert "\n" not in warning and "\r" not in warning and "\u202e" not in warning
    assert "... (10047 characters)" in warning and "... (10008 characters)" in warning
    assert len(warning) < 700  # every value cut to 80 characters
    assert "X-Forwarded-Host 'a\\nINFO forged line'" in warning  # as it came, before it was dropped
    answer = client.post("/change", headers=JSON, environ_overrides=environ)
    assert json.loads(answer.text)["error"] == "cross-site request refused"


def test_an_error_handler_still_answers_a_refusal(app):
    @app.errorhandler(403)
    def forbidden(error):
        return f"ours: {error.description[:27]}", 403

    assert app.test_client().post("/change", headers=CROSS_SITE).text == "ours: Cross-site request refused."


@pytest.mark.parametrize(
    ("forwarded", "proxy_fix", "logged"),
    [
        ("https", False, True),
        ("HTTPS", False, True),
        ("http, https", False, True),  # the nearest proxy's value is the last
        ("https, http", False, False),
        ("http", False, False),
        ("https", True, False),  # ProxyFix with x_proto: the request is HTTPS
    ],
)
def test_https_seen_as_http_behind_a_proxy_is_logged_once(app, caplog, forwarded, proxy_fix, logged):
    if proxy_fix:
        app.wsgi_app = ProxyFix(app.wsgi_app, x_proto=1)
    client = app.test_client()
    for _ in range(3):
        assert client.get("/public", headers={"X-Forwarded-Proto": forwarded}).status_code == 200
    messages = warnings_of(caplog)
    assert len(messages) == logged
    if logged:
        assert f"plain HTTP with X-Forwarded-Proto {forwarded!r}" in messages[0]
        assert "app.wsgi_app = ProxyFix(app.wsgi_app, x_proto=1)" in messages[0]
        assert "VOK_TOKEN_COOKIE_SECURE = None" in messages[0]


@pytest.mark.parametrize(
    ("mode", "base_url", "headers", "secure", "warned"),
    [
        ({}, "http://app.example.org", {}, True, True),  # the default outside debug and testing
        ({}, "https://app.example.org", {}, True, False),
        ({}, "http://app.example.org", {"X-Forwarded-Proto": "https"}, True, False),  # the proxy's note
        ({"DEBUG": True}, "http://app.example.org", {}, False, False),
        ({"TESTING": True}, "http://app.example.org", {}, False, False),
        ({"VOK_TOKEN_COOKIE_SECURE": False}, "http://app.example.org", {}, False, False),
    ],
)
def test_cookies_are_secure_outside_debug_and_testing_and_plain_http_is_named(
    caplog, mode, base_url, headers, secure, warned
):
    """Over plain HTTP any sibling host can set every cookie of another login; HTTPS with
    __Host- names is the only defence, so it is the default. A browser drops Secure cookies
    sent over plain HTTP: the first such request says so."""
    app = flask.Flask("secure_by_default")
    app.config.update(VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=None, **mode)
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (None, None))
    app.post("/login")(lambda: tokens.login(flask.Response("in"), "alice"))
    client = app.test_client()
    for _ in range(2):
        cookies = client.post("/login", base_url=base_url, headers=headers).headers.getlist("Set-Cookie")
    token_cookies = [cookie for cookie in cookies if "vok_access_token" in cookie]
    assert all(("Secure" in cookie) is secure for cookie in token_cookies)
    assert all(cookie.startswith("__Host-") is secure for cookie in token_cookies)
    plain = [message for message in warnings_of(caplog) if "cookies are Secure" in message]
    assert len(plain) == warned


def test_a_hostile_forwarded_proto_is_escaped(client, caplog):
    client.get("/public", environ_overrides={"HTTP_X_FORWARDED_PROTO": "x\r\n" * 200 + ", https"})
    (message,) = warnings_of(caplog)
    assert "\n" not in message and "... (607 characters)" in message


# -- a standalone app --------------------------------------------------------------------------------


def test_a_standalone_app_writes_only_its_token_cookies(tokens, users):
    # Behind a trusted proxy a portal's root header would name the parent domain example.org.
    proxied = {"base_url": "http://internal", "headers": {"X-Forwarded-Host": "mail.example.org"}}
    portal_style = build(TokenManager(), users, "portal", TRUST_FORWARDED_HOST=True).test_client()
    cookies = cookies_by_name(login(portal_style, **proxied))
    assert (
        set(cookies) == {*TOKEN_COOKIES, ROOT, APP_HEADER, MARKER}
        and cookies[ROOT][1]["domain"] == "example.org"
    )

    app = build(tokens, users, HEADER_COOKIES=False, TRUST_FORWARDED_HOST=True)
    client = app.test_client()
    cookies = cookies_by_name(login(client, **proxied))
    assert set(cookies) == TOKEN_COOKIES
    assert all("domain" not in attributes for _, attributes in cookies.values())
    assert client.get("/private", **proxied).json["id"] == "alice"

    # A sibling host's root header saying "logged out" is not this app's business.
    client.set_cookie(ROOT, header_value({"login": False}), domain="example.org")
    assert client.get("/private", **proxied).json["id"] == "alice"

    response = client.post("/logout", **proxied)
    cookies = cookies_by_name(response)
    assert set(cookies) == TOKEN_COOKIES
    assert all(
        attributes["max-age"] == "0" and "domain" not in attributes for _, attributes in cookies.values()
    )
    assert client.get("/private", **proxied).status_code == 401


def test_a_standalone_apps_refused_refresh_expires_only_its_token_cookies(tokens, users):
    client = build(tokens, users, HEADER_COOKIES=False).test_client()
    login(client)
    client.delete_cookie(ACCESS)
    users.session["alice"] = 2
    response = client.get("/private")
    assert response.status_code == 401
    assert set(cookies_by_name(response)) == {ACCESS, REFRESH, SIGNAL}


# -- templates ---------------------------------------------------------------------------------------


def test_current_user_in_templates(client, users):
    assert client.get("/page").text == "anonymous"
    tokens = client.application.extensions["vok_token"].manager
    tokens.login_test_client(client, "alice", Acl([]), {"nick_name": "<b>Alice</b>"}, {"session": 1})
    assert client.get("/page").text == "&lt;b&gt;Alice&lt;/b&gt;"
    # A template that never names the user reads no token: no refresh, no loader call.
    client.delete_cookie(ACCESS)
    response = client.get("/plain")
    assert response.text == "no user here" and ACCESS not in cookies_by_name(response)
    assert users.loads == []
    assert client.get("/page").text == "Alice"  # renewed here, as the loader gives the user


def test_flask_logins_is_anonymous_in_a_template_is_not_silently_false(client):
    """Jinja renders a missing attribute as empty and false: a template from a Flask-Login app
    must not show an anonymous visitor as logged in."""
    template = "{% if current_user.is_anonymous %}log in{% else %}log out{% endif %}"
    client.application.add_url_rule("/menu", "menu", lambda: flask.render_template_string(template))
    assert client.get("/menu").text == "log in"
    client.application.extensions["vok_token"].manager.login_test_client(
        client, "alice", token_info={"session": 1}
    )
    assert client.get("/menu").text == "log out"


# -- settings ---------------------------------------------------------------------------------------


def test_a_missing_key_list_is_not_a_wrongly_typed_one():
    app = flask.Flask("keyless")
    with pytest.raises(TokenConfigError, match="VOK_TOKEN_KEYS is missing. .*FLASK_VOK_TOKEN_KEYS"):
        TokenManager(app)
    app.config["VOK_TOKEN_KEYS"] = 42
    with pytest.raises(TokenConfigError, match="VOK_TOKEN_KEYS must be a list of keys, .* not int"):
        TokenManager(app)


@pytest.mark.parametrize(
    ("value", "seconds"),
    [
        (datetime.timedelta(minutes=15), 900),
        (datetime.timedelta(days=30), 2_592_000),
        (datetime.timedelta(seconds=90, milliseconds=400), 90),
        (datetime.timedelta(seconds=2.5), 2),  # half to even, as the class rounds an expiry
        (datetime.timedelta(seconds=3.5), 4),
        (1.5, 2),
        (900.0, 900),
        ("900", 900),
        (2**31 - 1, 2**31 - 1),
    ],
)
def test_lifetimes_take_numbers_and_timedeltas(tokens, users, value, seconds):
    # An access token that lives for days needs no idle timeout, which must be longer.
    app = build(tokens, users, ACCESS_TOKEN_LIFETIME=value, REFRESH_TOKEN_LIFETIME=value, IDLE_TIMEOUT=None)
    token_class = app.extensions["vok_token"].token_class
    assert token_class.ACCESS_TOKEN_LIFETIME == seconds and type(token_class.ACCESS_TOKEN_LIFETIME) is int
    cookies = cookies_by_name(login(app.test_client()))
    assert cookies[ACCESS][1]["max-age"] == cookies[REFRESH][1]["max-age"] == str(seconds)


@pytest.mark.parametrize(
    ("setting", "value", "message"),
    [
        ("ACCESS_TOKEN_LIFETIME", datetime.timedelta(0), "ACCESS_TOKEN_LIFETIME must be a number of seconds"),
        ("ACCESS_TOKEN_LIFETIME", datetime.timedelta(seconds=0.4), "at least 1"),
        ("REFRESH_TOKEN_LIFETIME", datetime.timedelta(seconds=-5), "at least 1"),
        ("REFRESH_TOKEN_LIFETIME", datetime.timedelta.max, "at most 2147483647"),
        ("CONFIRM_TOKEN_LIFETIME", 2**31, "at most 2147483647"),
        ("LOGIN_TOKEN_LIFETIME", float("nan"), "not nan"),
        ("LOGIN_TOKEN_LIFETIME", float("inf"), "not inf"),
        ("ACCESS_TOKEN_LIFETIME", True, "not True"),
        ("ACCESS_TOKEN_LIFETIME", "", "not ''"),
        ("ACCESS_TOKEN_LIFETIME", "1.5", "not '1.5'"),
        ("ACCESS_TOKEN_LIFETIME", [60], r"not \[60\]"),
        ("HEADER_COOKIES", 2, "VOK_TOKEN_HEADER_COOKIES must be True or False.*, not 2"),
        ("HEADER_COOKIES", "", "VOK_TOKEN_HEADER_COOKIES must be True or False.*, not ''"),
        ("HEADER_COOKIES", [False], "must be True or False"),
        (
            "HEADER_COOKIE",
            False,
            "Unknown setting VOK_TOKEN_HEADER_COOKIE; did you mean VOK_TOKEN_HEADER_COOKIES?",
        ),
        ("CHECK_EVERY_REQUEST", None, "VOK_TOKEN_CHECK_EVERY_REQUEST must be True or False.*, not None"),
        ("CHECK_EVERY_REQUEST", "", "VOK_TOKEN_CHECK_EVERY_REQUEST must be True or False.*, not ''"),
        ("CHECK_EVERY_REQUEST", "always", "must be True or False.*, not 'always'"),
        ("CHECK_EVERY_REQUESTS", True, "did you mean VOK_TOKEN_CHECK_EVERY_REQUEST?"),
        ("CSRF_PROTECT", "", "VOK_TOKEN_CSRF_PROTECT must be True or False.*, not ''"),  # no longer False
    ],
)
def test_settings_refuse_hostile_values(setting, value, message):
    app = flask.Flask("misconfigured")
    app.config.update(VOK_TOKEN_KEYS=[KEY], **{f"VOK_TOKEN_{setting}": value})
    with pytest.raises(TokenConfigError, match=message):
        TokenManager(app)
    assert "vok_token" not in app.extensions


@pytest.mark.parametrize(("value", "on"), [("false", False), ("0", False), ("TRUE", True), (" on ", True)])
def test_the_new_switches_from_the_environment(tokens, users, value, on):
    app = build(tokens, users, HEADER_COOKIES=value, CHECK_EVERY_REQUEST=value)
    assert set(cookies_by_name(login(app.test_client()))) == (
        {*TOKEN_COOKIES, ROOT, APP_HEADER, MARKER} if on else TOKEN_COOKIES
    )


# -- the test client helper -------------------------------------------------------------------------


def test_login_test_client_asks_the_user_loader(app, tokens, users):
    client = app.test_client()
    tokens.login_test_client(client, "alice", token_info={"session": 1})
    assert users.loads == [("alice", {"session": 1})]  # before the login gives it an id
    body = client.get("/private").json
    assert body["acl"] == [["notes/*", "*"]] and body["profile"] == {"nick_name": "Alice", "loaded": 1}
    client.delete_cookie(ACCESS)
    assert client.get("/private").json["refreshed"] is True  # its refresh token carries the session

    # An override wins; the rest still comes from the loader.
    tokens.login_test_client(client, "bob", Acl([["wiki/*", "read"]]), token_info={"session": 1})
    body = client.get("/private").json
    assert body["acl"] == [["wiki/*", "read"]] and body["profile"]["nick_name"] == "Bob"
    tokens.login_test_client(client, "bob", profile={"nick_name": "B"}, token_info={"session": 1})
    assert client.get("/private").json["profile"] == {"nick_name": "B"}


def test_login_test_client_refuses_what_would_fail_later(app, tokens, users):
    with pytest.raises(ValueError, match=r"The user loader refuses 'alice' with token_info \{\}[.] Give"):
        tokens.login_test_client(app.test_client(), "alice")
    other = build(TokenManager(), users, "other")
    with pytest.raises(RuntimeError, match="is not the test client of an app this TokenManager serves"):
        tokens.login_test_client(other.test_client(), "alice", token_info={"session": 1})


def test_login_test_client_without_a_loader(tokens, users):
    app = build(tokens, users, loader=False, IMPLICIT_REFRESH=False)
    client = app.test_client()
    tokens.login_test_client(client, "alice")
    assert client.get("/private").json | {"app": None} == {
        "id": "alice",
        "acl": [],
        "profile": {},
        "refreshed": False,
        "app": None,
    }


# -- no access control -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("loaded", "acl", "profile"),
    [
        ((None, {"nick_name": "Alice"}), [], {"nick_name": "Alice"}),
        ((None, None), [], {}),
        ([Acl([["a/*", "read"]]), None], [["a/*", "read"]], {}),
    ],
)
def test_an_app_without_access_control(tokens, loaded, acl, profile):
    app = flask.Flask("open")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
    tokens.init_app(app)
    tokens.user_loader(lambda user_id, token_info: loaded)

    @app.post("/login")
    def do_login():
        return tokens.login(flask.make_response("welcome"), "alice")

    @app.get("/me")
    def me():
        return {
            "id": current_user.id,
            "acl": current_user.acl.get_display_data()["content"],
            "profile": current_user.profile,
        }

    client = app.test_client()
    client.post("/login")
    assert client.get("/me").json == {"id": "alice", "acl": [], "profile": {}}
    client.delete_cookie(ACCESS)
    assert client.get("/me").json == {"id": "alice", "acl": acl, "profile": profile}


@pytest.mark.parametrize(
    "loaded", ["alice", (1, {}), (Acl([]), ["not", "a", "dict"]), (None, None, None), {"a": 1}]
)
def test_a_loader_answer_of_another_shape_is_a_clear_error(tokens, users, loaded):
    app = build(tokens, users, loader=False)
    tokens.user_loader(lambda user_id, token_info: loaded)
    client = app.test_client()
    login(client)
    client.delete_cookie(ACCESS)
    with pytest.raises(TypeError, match=r"Return \(acl, profile\)"):
        client.get("/private")


# -- the per-request check -----------------------------------------------------------------------------


@pytest.mark.parametrize("checked", [True, False])
def test_checking_every_request_logs_other_browsers_out_at_their_next_request(tokens, users, checked):
    app = build(tokens, users, CHECK_EVERY_REQUEST=checked)
    laptop, phone = app.test_client(), app.test_client()
    login(laptop)
    login(phone)
    assert phone.get("/private").json["profile"] == (
        {"nick_name": "Alice", "loaded": 1} if checked else {"nick_name": "At login"}
    )
    users.session["alice"] = 2  # the password changed on the laptop
    login_id = phone.get_cookie(MARKER).value
    response = phone.get("/private")
    if not checked:
        assert response.status_code == 200  # until the access token runs out
        assert users.loads == []
        return
    assert response.status_code == 401
    expired = {
        name for name, (_, attributes) in cookies_by_name(response).items() if attributes["max-age"] == "0"
    }
    assert expired == {*TOKEN_COOKIES, APP_HEADER}
    assert phone.get("/public").json["authenticated"] is False
    # The loader saw the token_info the login gave, without the reader's claims, once a request.
    assert users.loads == [("alice", {"session": 1, "login_id": login_id, **LIFETIME_INFO})] * 2


# -- signals -------------------------------------------------------------------------------------------


def test_signals_follow_a_login_refresh_refusals_and_logout(tokens, users):
    app = build(tokens, users)
    other = build(tokens, users, "other")
    client = app.test_client()
    with (
        received(user_logged_in, app) as logins,
        received(token_refreshed, app) as refreshes,
        received(user_logged_out, app) as logouts,
        received(request_refused, app) as refusals,
        received(user_logged_in, other) as other_logins,
    ):
        login(client, "bob")
        client.delete_cookie(ACCESS)
        assert client.get("/private").json["refreshed"] is True
        assert client.get("/admin").status_code == 403
        assert client.post("/change", headers=CROSS_SITE).status_code == 403
        client.post("/logout")
        assert client.get("/private").status_code == 401
    assert [(sender, kwargs["user"].id) for sender, kwargs in logins] == [(app, "bob")]
    assert [(sender, kwargs["user"].id, kwargs["user"].refreshed) for sender, kwargs in refreshes] == [
        (app, "bob", True)
    ]
    assert [(sender, kwargs["user"].id) for sender, kwargs in logouts] == [(app, "bob")]
    assert [kwargs["reason"] for _, kwargs in refusals] == ["forbidden", "cross_site", "unauthenticated"]
    assert other_logins == []


def test_a_logout_without_a_login_signals_the_anonymous_user(client, app):
    with received(user_logged_out, app) as logouts:
        client.post("/logout")
    ((_, kwargs),) = logouts
    assert kwargs["user"].is_authenticated is False
