"""Refusals answer in the form the request asked for: JSON for an API view and for a request
that prefers JSON (``Accept``, or a JSON body with no preference), HTML for every other one.

The same table runs against each refusal: the 401 of ``login_required`` (no login view, so no
redirect), the 403 of its ``allow`` and the cross-site 403; an API view answers JSON
whatever the request asks. Hostile ``Accept`` headers get an answer, never a 500 or a header
of their own.
"""

import json

import flask
import pytest
from vok_engine import Acl

from vok_token.flask import TokenManager, login_required, request_refused
from vok_token.flask import logging as logging_module

KEY = "refusals-key-" + "r" * 64
JSON_BODY = {"data": "{}", "content_type": "application/json"}
BROWSER = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"


def build():
    app = flask.Flask("refusals")
    app.config.update(VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=None, TESTING=True)
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (Acl([]), {}))

    @app.route("/page", methods=["GET", "POST"])
    @login_required
    def page():
        return "page"

    @app.route("/api", methods=["GET", "POST"])
    @login_required(api=True)
    def api():
        return {"ok": True}

    @app.route("/admin", methods=["GET", "POST"])
    @login_required(allow=lambda user: False)
    def admin():
        return "admin"

    @app.route("/api/admin", methods=["GET", "POST"])
    @login_required(api=True, allow=lambda user: False)
    def api_admin():
        return {"ok": True}

    @app.post("/change")
    def change():
        return "changed"

    return app, tokens


@pytest.fixture
def app():
    return build()[0]


@pytest.fixture(autouse=True)
def fresh_throttles():
    for limit in logging_module.CROSS_SITE.values():
        limit.reset()


def refused(app, kind, path, accept=None, body=None):
    """The answer to a refusal of ``kind``: "unauthenticated" (no login), "forbidden" (a login
    that ``allow`` refuses) or "cross_site"."""
    client = app.test_client()
    headers = {} if accept is None else {"Accept": accept}
    if kind == "forbidden":
        app.extensions["vok_token"].manager.login_test_client(client, "alice", Acl([]), {})
    if kind == "cross_site":
        headers["Sec-Fetch-Site"] = "cross-site"
        path = "/change"
    return client.post(path, headers=headers, **(body or {}))


STATUS = {"unauthenticated": 401, "forbidden": 403, "cross_site": 403}
ERROR = {
    "unauthenticated": "unauthorized",
    "forbidden": "forbidden",
    "cross_site": "cross-site request refused",
}


@pytest.mark.parametrize("kind", ["unauthenticated", "forbidden", "cross_site"])
@pytest.mark.parametrize(
    ("accept", "body", "form"),
    [
        ("application/json", None, "json"),
        (BROWSER, None, "html"),
        ("text/html", JSON_BODY, "html"),  # asks for HTML, whatever it sends
        (None, None, "html"),  # no preference: HTML
        ("*/*", None, "html"),
        (None, JSON_BODY, "json"),  # no preference, a JSON body: JSON
        ("*/*", JSON_BODY, "json"),
        ("application/json;q=0", JSON_BODY, "html"),  # JSON refused
        ("application/json;q=0.5, text/html;q=0.4", None, "json"),
        ("text/html;q=0.5, */*", None, "json"),  # JSON through */* ranks above
        ("application/*", None, "json"),
        ("garbage", JSON_BODY, "json"),  # no valid preference at all
        ("garbage", None, "html"),
        (",;q=;;/,*/*;q=abc, text/html;q=2", None, "html"),
    ],
)
def test_a_refusal_answers_json_where_the_request_asks_for_it(app, kind, accept, body, form):
    path = "/admin" if kind == "forbidden" else "/page"
    response = refused(app, kind, path, accept, body)
    assert response.status_code == STATUS[kind]
    if form == "json":
        assert response.mimetype == "application/json"
        answer = response.json
        assert set(answer) == {"error", "message"} and answer["error"] == ERROR[kind]
    else:
        assert response.mimetype == "text/html"
        assert response.text.startswith("<!doctype html>")
    assert "WWW-Authenticate" not in response.headers


@pytest.mark.parametrize("kind", ["unauthenticated", "forbidden"])
@pytest.mark.parametrize("accept", [None, "*/*", "text/html", BROWSER, "application/json;q=0"])
def test_an_api_view_answers_json_whatever_the_request_asks(app, kind, accept):
    response = refused(app, kind, "/api/admin" if kind == "forbidden" else "/api", accept)
    assert response.status_code == STATUS[kind] and response.mimetype == "application/json"
    assert response.json["error"] == ERROR[kind]


def test_the_401_in_json_says_what_to_do():
    app, _ = build()
    response = app.test_client().get("/api")
    assert response.json == {
        "error": "unauthorized",
        "message": "The request carries no valid login. Log in, then send it again.",
    }


def test_the_apps_unauthorized_handler_and_error_handlers_still_answer():
    app, tokens = build()

    @app.errorhandler(403)
    def forbidden(error):
        return {"ours": "forbidden"}, 403

    client = app.test_client()
    tokens.login_test_client(client, "alice", Acl([]), {})
    assert client.get("/api/admin").json == {"ours": "forbidden"}

    @tokens.unauthorized_handler
    def please_log_in():
        return "please log in", 401

    answer = app.test_client().get("/api", headers={"Accept": "application/json"})
    assert answer.status_code == 401 and answer.text == "please log in"


@pytest.mark.parametrize(
    "accept",
    [
        "application/json\r\nX-Injected: 1",  # a raw header a server hands on as it came
        "text/html\nSet-Cookie: vok_access_token=forged",
        "application/json;q=0.9, " * 20_000,  # huge: parsed once, in bounded time
        "\x00\xff" * 1000,
        "*/*;q=1e999, application/json;q=nan",
    ],
)
@pytest.mark.parametrize("kind", ["unauthenticated", "cross_site"])
def test_hostile_accept_headers_get_an_answer_and_no_header_of_their_own(app, kind, accept):
    client = app.test_client()
    headers = {"Sec-Fetch-Site": "cross-site"} if kind == "cross_site" else {}
    response = client.post(
        "/change" if kind == "cross_site" else "/page",
        headers=headers,
        environ_overrides={"HTTP_ACCEPT": accept},
    )
    assert response.status_code == STATUS[kind]
    assert response.mimetype in {"application/json", "text/html"}
    assert "X-Injected" not in response.headers and "Set-Cookie" not in response.headers
    if response.mimetype == "application/json":
        assert json.loads(response.text)["error"] == ERROR[kind]


def test_every_refusal_sends_the_signal_while_the_log_is_throttled(app, caplog):
    reasons = []

    def count(sender, reason):
        reasons.append(reason)

    with request_refused.connected_to(count, app):
        for _ in range(5):
            refused(app, "cross_site", "/change")
            refused(app, "unauthenticated", "/page")
    assert reasons == ["cross_site", "unauthenticated"] * 5
    assert len([r for r in caplog.records if "cross-site request refused" in r.getMessage()]) == 1
