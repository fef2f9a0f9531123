"""Fresh logins: a view behind ``fresh_login_required`` runs for a user who gave their password
within ``VOK_TOKEN_FRESH_LIFETIME``; a stale login is sent to give it again, and
``tokens.confirm_login`` makes the same login fresh again.

The application is the one the peers' users write: a password change behind
``fresh_login_required``, a login view, and a view that checks the password again and
calls ``confirm_login``. The clock that freshness reads is moved by the ``clock`` fixture;
the tokens' own expiry follows the real one.
"""

import time
import urllib.parse

import flask
import pytest
from support.helpers import claims, set_cookies
from vok_engine import Acl

from vok_token.flask import (
    TokenConfigError,
    TokenManager,
    current_user,
    fresh_login_required,
    login_confirmed,
    login_required,
    request_refused,
    safe_next,
    user_logged_in,
)
from vok_token.flask import login_flow as login_flow_module
from vok_token.flask import user as user_module

KEY = "fresh-logins-key-01-" + "f" * 64
OTHER_KEY = "fresh-logins-key-02-" + "o" * 64
ACCESS, REFRESH, MARKER = "vok_access_token", "vok_refresh_token", "vok_login"
PASSWORD = "correct horse battery staple"
HTML = {"Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}
FRESH_LIFETIME = 15 * 60  # the default


class Clock:
    """The clock that the extension's freshness and logins read, moved by hand."""

    def __init__(self):
        self.offset = 0.0

    def time(self):
        return time.time() + self.offset


@pytest.fixture
def clock(monkeypatch):
    moved = Clock()
    monkeypatch.setattr(user_module, "time", moved)
    monkeypatch.setattr(login_flow_module, "time", moved)
    return moved


def build(key=KEY, **settings):
    app = flask.Flask("fresh")
    app.config.update(
        TESTING=True,
        VOK_TOKEN_KEYS=[key],
        VOK_TOKEN_STORE="memory://",
        VOK_TOKEN_LOGIN_VIEW="login",
        VOK_TOKEN_REAUTH_VIEW="reauth",
    )
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    tokens = TokenManager(app)
    # The loader's profile differs from the login's: a refresh takes the loader's.
    tokens.user_loader(lambda user_id, token_info: (Acl([["mail/*", "read"]]), {"from": "loader"}))

    @app.route("/login", methods=["GET", "POST"])
    def login():
        if flask.request.method == "GET":
            return "the login form"
        response = flask.redirect(safe_next(flask.request.args.get("next")), 303)
        return tokens.login(response, "alice", Acl([]), {"from": "login"}, {"session": 7})

    @app.post("/handoff")
    def handoff():
        login_id = flask.request.form["login_id"]
        return tokens.login(flask.make_response("handed over"), "alice", login_id=login_id)

    @app.route("/reauth", methods=["GET", "POST"])
    @login_required
    def reauth():
        if flask.request.method == "GET":
            return "give your password again"
        if flask.request.form.get("password") != PASSWORD:
            return "wrong password", 403
        response = flask.redirect(safe_next(flask.request.args.get("next")), 303)
        tokens.confirm_login(response)
        response.headers["X-Fresh-Now"] = str(current_user.is_fresh)
        return response

    @app.post("/password")
    @fresh_login_required
    def change_password():
        return "password changed"

    @app.post("/api/password")
    @login_required(api=True, fresh=True)
    def api_change_password():
        return {"changed": True}

    @app.post("/files/<path:name>")
    @tokens.fresh_login_required
    def delete_file(name):
        return f"deleted {name}"

    @app.get("/status")
    def status():
        return {
            "id": current_user.id,
            "fresh": current_user.is_fresh,
            "refreshed": current_user.refreshed,
            "profile": current_user.profile,
            "token_info": {
                name: value
                for name, value in current_user.token_info.items()
                if name not in ("exp", "iss", "name")
            },
        }

    return app, tokens


@pytest.fixture
def app():
    return build()[0]


@pytest.fixture
def refusals(app):
    reasons = []

    def record(sender, reason):
        reasons.append(reason)

    request_refused.connect(record, app)
    yield reasons
    request_refused.disconnect(record, app)


def logged_in(app):
    client = app.test_client()
    assert client.post("/login").status_code == 303
    return client


def status(client):
    return client.get("/status").json


def test_a_password_change_asks_for_the_password_again_once_the_login_is_stale(app, clock, refusals):
    client = logged_in(app)
    assert status(client)["fresh"] is True
    assert client.post("/password", headers=HTML).text == "password changed"
    before = status(client)

    clock.offset = FRESH_LIFETIME - 1
    assert client.post("/password", headers=HTML).status_code == 200
    clock.offset = FRESH_LIFETIME
    assert status(client)["fresh"] is False
    response = client.post("/password", headers=HTML)
    assert response.status_code == 303
    assert response.headers["Location"] == "/reauth?next=/password"
    assert refusals == ["stale"]

    assert client.post("/reauth?next=/password", data={"password": "wrong"}).status_code == 403
    response = client.post("/reauth?next=/password", data={"password": PASSWORD})
    assert response.status_code == 303 and response.headers["Location"] == "/password"
    assert response.headers["X-Fresh-Now"] == "True"  # in the request that confirmed
    assert {name for name, _, _ in set_cookies(response)} >= {ACCESS, REFRESH}
    assert client.post("/password", headers=HTML).text == "password changed"

    after = status(client)
    assert after["fresh"] is True and after["id"] == "alice"
    assert after["profile"] == {"from": "login"}  # as the user had it, not the loader's
    assert after["token_info"]["login_id"] == before["token_info"]["login_id"]
    assert after["token_info"]["session"] == 7
    assert after["token_info"]["auth_time"] > before["token_info"]["auth_time"]
    assert client.get_cookie(MARKER).value == before["token_info"]["login_id"]
    assert refusals == ["stale"]


def test_confirming_keeps_when_the_login_began(app, clock):
    client = logged_in(app)
    began = status(client)["token_info"]["login_began"]
    clock.offset = FRESH_LIFETIME + 10
    client.post("/reauth", data={"password": PASSWORD})
    assert status(client)["token_info"]["login_began"] == began


def test_confirming_sends_login_confirmed_with_the_fresh_user(app):
    client = logged_in(app)
    sent = []

    def record(sender, user):
        sent.append((sender, user.id, user.is_fresh))

    with login_confirmed.connected_to(record, app):
        client.post("/reauth", data={"password": PASSWORD})
    assert sent == [(app, "alice", True)]


def test_confirming_without_a_login_says_to_log_in(app):
    with app.test_request_context(), pytest.raises(RuntimeError, match="Log the user in with tokens.login"):
        app.extensions["vok_token"].manager.confirm_login(flask.Response())
    assert app.test_client().post("/reauth", data={"password": PASSWORD}, headers=HTML).status_code == 303


def without_access_token(client):
    client.delete_cookie(ACCESS)
    return client


def test_an_implicit_refresh_keeps_auth_time_and_never_freshens(app, clock):
    client = logged_in(app)
    auth_time = status(client)["token_info"]["auth_time"]
    refreshed = status(without_access_token(client))
    assert refreshed["refreshed"] is True and refreshed["fresh"] is True
    assert refreshed["token_info"]["auth_time"] == auth_time
    assert claims(client.get_cookie(ACCESS).value)  # the renewed access token

    clock.offset = FRESH_LIFETIME
    refreshed = status(without_access_token(client))
    assert refreshed["refreshed"] is True and refreshed["fresh"] is False
    assert refreshed["token_info"]["auth_time"] == auth_time
    assert status(client)["token_info"]["auth_time"] == auth_time  # the renewed token's
    without_access_token(client)
    assert client.post("/password", headers=HTML).status_code == 303


def test_the_refresh_view_keeps_auth_time_and_never_freshens(clock):
    app, _ = build(REFRESH_TOKEN_PATH="/auth/refresh")
    client = logged_in(app)
    auth_time = status(client)["token_info"]["auth_time"]
    clock.offset = FRESH_LIFETIME
    without_access_token(client)
    response = client.post("/password", headers=HTML)
    assert response.status_code == 307
    assert response.headers["Location"] == "/auth/refresh?next=%2Fpassword"
    response = client.post(response.headers["Location"], headers=HTML)
    assert response.status_code == 307 and response.headers["Location"] == "/password"
    response = client.post("/password", headers=HTML)
    assert response.status_code == 303 and response.headers["Location"].startswith("/reauth?")
    assert status(client)["token_info"]["auth_time"] == auth_time


def test_a_handed_over_login_is_not_fresh(app):
    portal = logged_in(app)
    login_id = status(portal)["token_info"]["login_id"]
    site = app.test_client()
    site.post("/handoff", data={"login_id": login_id})
    handed = status(site)
    assert handed["id"] == "alice" and handed["fresh"] is False
    assert "auth_time" not in handed["token_info"]
    assert site.post("/password", headers=HTML).status_code == 303
    site.post("/reauth", data={"password": PASSWORD})
    assert site.post("/password", headers=HTML).text == "password changed"


@pytest.mark.parametrize(
    ("path", "headers", "form"),
    [
        ("/api/password", HTML, "json"),  # an API view, whatever the request asks
        ("/password", {"Accept": "application/json"}, "json"),
        ("/password", {"Content-Type": "application/json"}, "json"),
        ("/password", {}, "html"),  # no browser page request: no redirect
        ("/password", {"Accept": "*/*"}, "html"),
    ],
)
def test_a_stale_login_that_is_not_a_page_request_gets_401(app, clock, refusals, path, headers, form):
    client = logged_in(app)
    clock.offset = FRESH_LIFETIME
    response = client.post(path, headers=headers, data="{}" if "Content-Type" in headers else None)
    assert response.status_code == 401
    assert "WWW-Authenticate" not in response.headers
    if form == "json":
        assert response.mimetype == "application/json"
        assert response.json["error"] == "fresh login required"
        assert "password again" in response.json["message"]
    else:
        assert response.mimetype == "text/html" and "password again" in response.text
    assert refusals == ["stale"]


@pytest.mark.parametrize(
    ("settings", "location"),
    [
        ({"REAUTH_VIEW": "/confirm?from=app"}, "/confirm?from=app&next=%2Fpassword"),
        # Not the login view, which would log the user in anew: 401, an HTML page.
        ({"REAUTH_VIEW": None}, None),
        ({"REAUTH_VIEW": None, "LOGIN_VIEW": None}, None),
    ],
)
def test_where_a_stale_browser_is_sent(clock, settings, location):
    app, _ = build(**settings)
    client = app.test_client()
    app.extensions["vok_token"].manager.login_test_client(client, "alice")
    clock.offset = FRESH_LIFETIME
    response = client.post("/password", headers=HTML)
    if location is None:
        assert response.status_code == 401 and "password again" in response.text
    else:
        assert response.status_code == 303 and response.headers["Location"] == location


@pytest.mark.parametrize("settings", [{}, {"CHECK_EVERY_REQUEST": True}])
def test_a_test_client_gets_a_fresh_or_a_stale_login(clock, settings):
    app, tokens = build(**settings)
    fresh, stale = app.test_client(), app.test_client()
    tokens.login_test_client(fresh, "alice")
    tokens.login_test_client(stale, "alice", fresh=False)
    assert fresh.post("/password", headers=HTML).status_code == 200
    assert stale.post("/password", headers=HTML).status_code == 303
    clock.offset = FRESH_LIFETIME
    answer = status(fresh)
    assert answer["id"] == "alice" and answer["fresh"] is False


def test_the_needs_reauth_handler_answers_in_its_place(clock):
    app, tokens = build()
    tokens.needs_reauth_handler(lambda: ("confirm your password", 401))
    client = logged_in(app)
    clock.offset = FRESH_LIFETIME
    response = client.post("/password", headers=HTML)
    assert (response.status_code, response.text) == (401, "confirm your password")


def test_a_logged_out_request_is_sent_to_log_in_not_to_reauthenticate(app, refusals):
    response = app.test_client().post("/password", headers=HTML)
    assert response.status_code == 303 and response.headers["Location"] == "/login?next=/password"
    assert refusals == ["unauthenticated"]


def test_a_misspelt_reauth_view_stops_the_first_request():
    app, _ = build(REAUTH_VIEW="reuath")
    with pytest.raises(TokenConfigError, match=r"VOK_TOKEN_REAUTH_VIEW = 'reuath' .*did you mean 'reauth'"):
        app.test_client().get("/status")


# -- hostile tokens and paths -----------------------------------------------------------------


def access_token(app, info):
    """An access token of ``app``'s class for alice, carrying ``info`` as its token_info."""
    with app.test_request_context():
        response = app.response_class()
        app.extensions["vok_token"].token_class.set_access_token(response, "alice", Acl([]), {}, info)
    (value,) = [value for name, value, _ in set_cookies(response) if name == ACCESS]
    return value


def with_token(app, token, login_id):
    client = app.test_client()
    client.set_cookie(ACCESS, token)
    client.set_cookie(MARKER, login_id)
    return client


LOGIN_ID = "Fresh-login-id-tests__"


def test_an_access_token_of_another_key_is_refused_whatever_its_auth_time(app):
    forger, _ = build(key=OTHER_KEY)
    token = access_token(
        forger, {"login_id": LOGIN_ID, "login_began": int(time.time()), "auth_time": int(time.time()) + 10**6}
    )
    client = with_token(app, token, LOGIN_ID)
    assert status(client)["id"] == ""
    response = client.post("/password", headers=HTML)
    assert response.status_code == 303 and response.headers["Location"] == "/login?next=/password"


NOW = int(time.time())


@pytest.mark.parametrize(
    ("auth_time", "fresh"),
    [
        (NOW, True),
        (NOW + 30, True),  # another host's clock a little ahead
        (NOW - FRESH_LIFETIME - 60, False),
        (NOW + 3600, False),  # far ahead: made up
        (2**70, False),
        (10**400, False),
        (-1, False),
        (0, False),
        (float(NOW), False),
        (str(NOW), False),
        (True, False),
        (None, False),
        ([NOW], False),
        ({"at": NOW}, False),
    ],
    # Named, not shown: values made from the clock would differ between xdist's workers.
    ids=[
        "now",
        "ahead",
        "stale",
        "far-ahead",
        "huge",
        "huger",
        "negative",
        "zero",
        "float",
        "string",
        "bool",
        "none",
        "list",
        "dict",
    ],
)
def test_an_auth_time_that_is_not_a_recent_whole_second_is_not_fresh(app, auth_time, fresh):
    client = with_token(
        app, access_token(app, {"login_id": LOGIN_ID, "login_began": NOW, "auth_time": auth_time}), LOGIN_ID
    )
    answer = status(client)
    assert answer["id"] == "alice" and answer["fresh"] is fresh
    response = client.post("/password", headers=HTML)
    assert response.status_code == (200 if fresh else 303)


def test_anonymous_users_are_never_fresh(app):
    assert status(app.test_client())["fresh"] is False
    assert user_module.CurrentUser(fresh_until=time.time() + 60).is_fresh is False


def on_site(location):
    """Whether a browser sent to ``location`` stays on this site."""
    target = urllib.parse.urljoin("http://localhost/somewhere", location)
    return urllib.parse.urlsplit(target).netloc == "localhost" and not any(c in location for c in "\\\r\n\t")


@pytest.mark.parametrize(
    "next_value",
    [
        "//evil.example",
        "//evil.example/password",
        "\\\\evil.example",
        "/\\evil.example",
        "/\t/evil.example",
        "/password\r\nSet-Cookie: stolen=1",
        "https://evil.example/",
        "javascript:alert(1)",
        "/" + "a" * 5000,
    ],
)
def test_a_hostile_next_after_confirming_stays_on_the_site(app, next_value):
    client = logged_in(app)
    query = urllib.parse.urlencode({"next": next_value})
    response = client.post(f"/reauth?{query}", data={"password": PASSWORD})
    assert response.status_code == 303
    assert response.headers["Location"] == "/" and on_site(response.headers["Location"])
    assert not any(name.startswith("stolen") for name, _, _ in set_cookies(response))


@pytest.mark.parametrize(
    "path",
    [
        "/files/x?a=%0d%0aSet-Cookie:%20stolen=1",
        "/files/%09/evil.example",
        "/files/%5C%5Cevil.example",
        "/files//evil.example",
        "/files/x?next=//evil.example",
        "/files/x?%0d%0a=1",
    ],
)
def test_a_hostile_path_of_a_stale_request_never_sends_the_browser_off_the_site(app, clock, path):
    client = logged_in(app)
    clock.offset = FRESH_LIFETIME
    response = client.post(path, headers=HTML)
    assert response.status_code in (303, 308)
    location = response.headers["Location"]
    assert on_site(location)
    assert not any(name.startswith("stolen") for name, _, _ in set_cookies(response))
    if response.status_code == 303:
        next_value = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["next"][0]
        assert next_value == safe_next(next_value) and on_site(next_value)


def test_confirming_sends_login_confirmed_alone(app):
    client = logged_in(app)
    sent = []
    with (
        user_logged_in.connected_to(lambda sender, user: sent.append(("logged in", user.id)), app),
        login_confirmed.connected_to(lambda sender, user: sent.append(("confirmed", user.id)), app),
    ):
        client.post("/reauth", data={"password": PASSWORD})
    assert sent == [("confirmed", "alice")]
