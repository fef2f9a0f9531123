"""Cookies another host under the root domain can write: a root header that cannot be written
back, and token cookies tossed in beside the site's own (cookie tossing), against which the
token cookies take the __Host- and __Secure- prefixes."""

import base64
import json
import logging

import flask
import pytest
from support.helpers import set_cookies
from vok_engine import Acl

from vok_token.flask import TokenConfigError, TokenManager, current_user, login_required
from vok_token.flask import logging as logging_module

KEY = "flask-hostile-key-01-" + "h" * 64
ACCESS, REFRESH, SIGNAL = "vok_access_token", "vok_refresh_token", "vok_refresh_signal"
ROOT = "vok_root_header_token"


def hostile_app(testing=True, **settings):
    """An app with the given settings, in testing mode unless told otherwise: outside it the
    token cookies are Secure and prefixed by default."""
    app = flask.Flask("hostile_cookie_tests")
    app.config.update(TESTING=testing, VOK_TOKEN_KEYS=[KEY])
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    tokens = TokenManager(app)
    app.loads = []

    @tokens.user_loader
    def load_user(user_id, token_info):
        app.loads.append(user_id)
        return Acl([]), {}

    @app.post("/login")
    def login():
        return tokens.login(flask.Response("hi"), flask.request.form.get("user", "alice"), Acl([]), {})

    @app.post("/logout")
    def logout():
        return tokens.logout(flask.Response("bye"))

    @app.get("/me")
    def me():
        return current_user.id

    @app.get("/private")
    @login_required
    def private():
        return current_user.id

    return app, tokens


def escaped_header(settings):
    """A root header as another host can write it: JSON with escapes, which may hold a lone
    surrogate that decodes but cannot be encoded again."""
    return base64.b64encode(json.dumps(settings).encode()).decode()


def cookies_of(response):
    return {name: (value, attributes) for name, value, attributes in set_cookies(response)}


def decoded(value):
    return json.loads(base64.b64decode(value))


# -- a root header that cannot be written back ----------------------------------------------

UNWRITABLE = [
    {"x": "\ud800"},
    {"login": True, "root_menu": {"mail": {"url": "https://mail.example.org", "title": "\udfff"}}},
    {"login": False, "\udc80": 1},
]


@pytest.mark.parametrize("settings", UNWRITABLE)
def test_login_and_logout_replace_a_root_header_that_cannot_be_written_back(settings):
    app, _ = hostile_app()
    client = app.test_client()
    client.set_cookie(ROOT, escaped_header(settings))
    login = client.post("/login")
    assert login.status_code == 200
    assert decoded(cookies_of(login)[ROOT][0]) == {
        "login": True,
        "root_menu": {},
        "root_search": None,
        "root_status": {},
    }
    client.set_cookie(ROOT, escaped_header(settings))
    assert client.get("/me").text == "alice"  # even {"login": false, ...}: no header at all
    logout = client.post("/logout")
    assert logout.status_code == 200
    assert decoded(cookies_of(logout)[ROOT][0])["login"] is False
    assert cookies_of(logout)[ACCESS][1]["max-age"] == "0"


# -- cookie tossing ----------------------------------------------------------------------------


def issued(app, tokens, user_id):
    """(access, refresh, signal) tokens of a user, as a login would set them."""
    with app.test_request_context():
        cls = tokens.token_class
        return (
            cls.generate_access_token(user_id, Acl([]), {}, {}),
            cls.generate_refresh_token(user_id, {}),
            cls.generate_refresh_signal(user_id, {}),
        )


@pytest.mark.parametrize("kind", [ACCESS, REFRESH])
def test_a_token_cookie_sent_twice_counts_as_absent_with_a_warning(caplog, kind):
    logging_module.TOSSED_COOKIE.reset()  # as in a new process: no warning given yet
    app, tokens = hostile_app()
    alice, mallory = (
        dict(zip((ACCESS, REFRESH, SIGNAL), issued(app, tokens, u))) for u in ("alice", "mallory")
    )
    # Alice's own cookie and one another host set for the whole domain, in either order.
    for first, second in ((alice, mallory), (mallory, alice)):
        cookie = f"{kind}={first[kind]}; {kind}={second[kind]}"
        response = app.test_client(use_cookies=False).get("/me", headers={"Cookie": cookie})
        assert response.text == "" and ACCESS not in cookies_of(response)
    assert app.loads == []  # no refresh from a tossed refresh token
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    # Any client can send such a request again and again: warned at most once a minute.
    assert len(warnings) == 1 and f"2 cookies named {kind!r}" in warnings[0]


def test_a_tossed_refresh_token_does_not_renew_another_users_session():
    app, tokens = hostile_app()
    mallory_refresh = issued(app, tokens, "mallory")[1]
    client = app.test_client()
    client.post("/login", base_url="http://app.example.org")
    # A sibling host writes Domain=example.org; the victim's access token then runs out.
    client.set_cookie(REFRESH, mallory_refresh, domain="example.org", origin_only=False)
    client.delete_cookie(ACCESS, domain="app.example.org")
    assert client.get("/me", base_url="http://app.example.org").text == ""
    assert app.loads == []


def test_a_refresh_signal_sent_twice_sends_nobody_to_the_refresh_view():
    app, tokens = hostile_app(REFRESH_TOKEN_PATH="/auth/refresh")
    signal = issued(app, tokens, "alice")[2]
    response = app.test_client(use_cookies=False).get(
        "/private", headers={"Cookie": f"{SIGNAL}={signal}; {SIGNAL}={signal}"}
    )
    assert response.status_code == 401


# -- prefixed names when Secure is always on ----------------------------------------------------


@pytest.mark.parametrize(
    ("settings", "names"),
    [
        ({}, {ACCESS: "/", REFRESH: "/", SIGNAL: "/"}),  # testing mode
        (
            {"testing": False},  # the default outside debug and testing mode
            {f"__Host-{ACCESS}": "/", f"__Host-{REFRESH}": "/", f"__Host-{SIGNAL}": "/"},
        ),
        (
            {"COOKIE_SECURE": True},
            {f"__Host-{ACCESS}": "/", f"__Host-{REFRESH}": "/", f"__Host-{SIGNAL}": "/"},
        ),
        (
            # A __Secure- cookie on a path may carry a Domain: any sibling host could set one.
            {"COOKIE_SECURE": True, "REFRESH_TOKEN_PATH": "/auth/refresh"},
            {f"__Host-{ACCESS}": "/", f"__Host-{REFRESH}": "/", f"__Host-{SIGNAL}": "/"},
        ),
        (
            {"COOKIE_SECURE": True, "REFRESH_TOKEN_PATH": "/auth/refresh", "COOKIE_NAME_PREFIXES": False},
            {ACCESS: "/", REFRESH: "/auth/refresh", SIGNAL: "/"},
        ),
        ({"COOKIE_SECURE": True, "COOKIE_NAME_PREFIXES": False}, {ACCESS: "/", REFRESH: "/", SIGNAL: "/"}),
        (
            {"COOKIE_SECURE": True, "ACCESS_TOKEN_NAME": "__Secure-mine"},
            {"__Secure-mine": "/", f"__Host-{REFRESH}": "/", f"__Host-{SIGNAL}": "/"},
        ),
    ],
)
def test_token_cookie_names_take_the_prefix_their_attributes_allow(settings, names):
    app, tokens = hostile_app(**settings)
    client = app.test_client()
    login = cookies_of(client.post("/login", base_url="https://app.example.org"))
    assert {name: attributes["path"] for name, (_, attributes) in login.items() if name in names} == names
    for name, (_, attributes) in login.items():
        if name.startswith("__"):  # as browsers demand of a prefixed cookie
            assert "secure" in attributes and "domain" not in attributes
    # The class reads and writes the same names: the user, a refresh, a logout.
    assert client.get("/me", base_url="https://app.example.org").text == "alice"
    access = tokens.token_class.ACCESS_TOKEN_NAME
    client.delete_cookie(access, domain="app.example.org")
    assert client.get("/private", base_url="https://app.example.org", follow_redirects=True).text == "alice"
    logout = cookies_of(client.post("/logout", base_url="https://app.example.org"))
    assert {name for name, (_, attributes) in logout.items() if attributes.get("max-age") == "0"} >= set(
        names
    )


def test_a_tossed_plain_cookie_is_not_read_beside_prefixed_names():
    app, tokens = hostile_app(COOKIE_SECURE=True)
    _, mallory_refresh, _ = issued(app, tokens, "mallory")
    client = app.test_client()
    client.set_cookie(
        REFRESH, mallory_refresh, domain="example.org", origin_only=False
    )  # no browser refuses this one
    assert client.get("/me", base_url="https://app.example.org").text == ""
    assert app.loads == []


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"ACCESS_TOKEN_NAME": "__Host-mine"}, "needs Secure cookies. Set VOK_TOKEN_COOKIE_SECURE = True"),
        (
            {"COOKIE_SECURE": "auto", "REFRESH_SIGNAL_NAME": "__secure-mine"},
            "needs Secure cookies. Set VOK_TOKEN_COOKIE_SECURE = True",
        ),
        (
            {"COOKIE_SECURE": True, "REFRESH_TOKEN_NAME": "__Host-r", "REFRESH_TOKEN_PATH": "/auth"},
            "needs the path '/'",
        ),
        (
            {"COOKIE_SECURE": True, "ACCESS_TOKEN_NAME": "__Host-vok_refresh_token"},
            "cookie names must differ",
        ),
        ({"COOKIE_NAME_PREFIXES": ""}, "COOKIE_NAME_PREFIXES must be True or False"),
    ],
)
def test_prefixed_names_must_be_ones_browsers_accept(settings, message):
    with pytest.raises(TokenConfigError, match=message):
        hostile_app(**settings)
