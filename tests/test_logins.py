"""Login ids, the marker of the browser's current login, logouts recorded in a store, and the
logged-out root header that every logout leaves.

A portal and an application of one root domain (example.org) share one test browser, whose
cookie jar keeps Domain and Path as a browser does. The stores are real: this process's
memory, an SQLite file, and a redis-server on a loopback port (tests/redis_server.py); the
hostile ones are stores that fail, a Redis that answers garbage, one that never answers and a
closed port.
"""

import base64
import contextlib
import gc
import json
import logging
import time
import types
import uuid
import weakref

import flask
import jwt
import pytest
from redis_server import FakeRedis, always, closed_port_url, like_redis
from support.helpers import claims, set_cookies
from support.model import header_value
from vok_engine import Acl
from werkzeug.test import Client

from vok_token.flask import (
    LoginEnded,
    TokenConfigError,
    TokenManager,
    config,
    current_user,
    login_records,
    login_required,
)
from vok_token.flask import logging as logging_module
from vok_token.flask import logins as logins_module
from vok_token.store import MemoryStore, RedisStore, SQLiteStore, Store, StoreError, memory

KEY = "logins-test-key-01-" + "k" * 64
ACCESS, REFRESH, SIGNAL = "vok_access_token", "vok_refresh_token", "vok_refresh_signal"
ROOT, MARKER = "vok_root_header_token", "vok_login"
PORTAL, APP1 = "http://portal.example.org", "http://app1.example.org"
DOMAIN = "example.org"
#: How long a logout is kept by default: as long as a login can live (30 days), and the clock skew.
MAX_AGE_TTL = 30 * 86400 + 60.0
PROFILES = {"alice": {"nick_name": "Alice"}, "bob": {"nick_name": "Bob"}}


def make_site(name, **config):
    """A site of example.org: the portal logs users in; the application takes a login over
    from the portal with a handoff token that carries the portal's login id."""
    app = flask.Flask(f"logins_{name}")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_TRUST_FORWARDED_HOST=1)
    app.config.update({f"VOK_TOKEN_{key}": value for key, value in config.items()})
    tokens = TokenManager(app)

    @tokens.user_loader
    def load_user(user_id, token_info):
        return Acl([]), PROFILES[user_id]

    @app.post("/login")
    def login():
        user_id = flask.request.form["user"]
        return tokens.login(flask.Response("in"), user_id, Acl([]), PROFILES[user_id], apps=["app1"])

    @app.post("/logout")
    def logout():
        return tokens.logout(flask.Response("out"))

    @app.get("/handoff")
    @login_required
    def handoff():
        info = {"login_id": current_user.token_info["login_id"]}
        return tokens.token_class.generate_confirm_token(current_user.id, info)

    @app.get("/sso")
    def sso():
        user_id, info = tokens.token_class.parse_confirm_token(flask.request.args["token"])
        if not user_id or info.get("login_id") != tokens.current_login_id():
            flask.abort(400)
        response = flask.Response("taken over")
        try:
            return tokens.login(response, user_id, Acl([]), PROFILES[user_id], login_id=info["login_id"])
        except LoginEnded:
            flask.abort(400)

    @app.get("/private")
    @login_required(api=True)
    def private():
        return current_user.id

    @app.get("/public")
    def public():
        return current_user.id or "anonymous"

    return app


class Sites:
    """The portal and app1 behind one WSGI entry that routes by host and names it in
    X-Forwarded-Host, as a proxy in front would."""

    def __init__(self, **config):
        self.apps = {"portal": make_site("portal", **config), "app1": make_site("app1", **config)}

    def __call__(self, environ, start_response):
        environ["HTTP_X_FORWARDED_HOST"] = environ["HTTP_HOST"]
        return self.apps[environ["HTTP_HOST"].partition(".")[0]](environ, start_response)

    def browser(self):
        return Browser(self)


class Browser:
    def __init__(self, sites):
        self.client = Client(sites)

    def get(self, url, path, **kwargs):
        return self.client.get(path, base_url=url, **kwargs)

    def post(self, url, path, **kwargs):
        return self.client.post(path, base_url=url, **kwargs)

    def login(self, user):
        assert self.post(PORTAL, "/login", data={"user": user}).status_code == 200

    def take_over(self, url=APP1):
        token = self.get(PORTAL, "/handoff").get_data(as_text=True)
        return self.get(url, "/sso", query_string={"token": token})

    def cookie(self, name, host="portal", path="/"):
        domain = DOMAIN if name in (ROOT, MARKER) else f"{host}.{DOMAIN}"
        return self.client.get_cookie(name, domain=domain, path=path)

    def set(self, name, value, host="portal"):
        domain = DOMAIN if name in (ROOT, MARKER) else f"{host}.{DOMAIN}"
        self.client.set_cookie(name, value, domain=domain, origin_only=name not in (ROOT, MARKER))

    def drop(self, name, host="portal"):
        self.client.delete_cookie(name, domain=f"{host}.{DOMAIN}")


def set_cookie_attributes(response):
    return {name: (value, attributes) for name, value, attributes in set_cookies(response)}


def decoded(value):
    return json.loads(base64.b64decode(value))


@pytest.fixture
def sites():
    return Sites(STORE=MemoryStore())


@pytest.fixture
def fresh_log():
    """The store's error log, with its once-a-minute limits started afresh."""
    for limit in logging_module.STORE_FAILED.values():
        limit.reset()
    yield
    for limit in logging_module.STORE_FAILED.values():
        limit.reset()


# -- 1. login ids and the marker ------------------------------------------------------------------


def test_every_token_of_a_login_carries_its_id_and_the_marker_names_it(sites):
    browser = sites.browser()
    response = browser.post(PORTAL, "/login", data={"user": "alice"})
    cookies = set_cookie_attributes(response)
    login_id = cookies[MARKER][0]
    assert len(login_id) == 22
    for name in (ACCESS, REFRESH, SIGNAL):
        assert claims(cookies[name][0])["token_info"]["login_id"] == login_id
    # The marker goes where the root header goes, and page scripts cannot read it.
    assert cookies[MARKER][1]["domain"] == cookies[ROOT][1]["domain"] == DOMAIN
    assert cookies[MARKER][1]["max-age"] == cookies[ROOT][1]["max-age"]
    assert "httponly" in cookies[MARKER][1]
    # The application continues the portal's login; a login at the portal begins a new one.
    browser.take_over()
    assert claims(browser.cookie(ACCESS, "app1").value)["token_info"]["login_id"] == login_id
    browser.login("alice")
    assert browser.cookie(MARKER).value != login_id


@pytest.mark.parametrize("access", ["live", "expired"])
def test_a_login_of_another_user_ends_the_earlier_login_at_every_site_at_once(sites, access):
    browser = sites.browser()
    browser.login("bob")
    assert browser.take_over().status_code == 200
    assert browser.get(APP1, "/private").text == "bob"
    browser.post(PORTAL, "/logout")
    browser.login("alice")
    if access == "expired":
        browser.drop(ACCESS, "app1")
    # app1 never saw the logout; bob's cookies there are from an earlier login.
    response = browser.get(APP1, "/private")
    assert response.status_code == 401
    expired = {name for name, (_, attributes) in set_cookie_attributes(response).items()}
    assert {ACCESS, REFRESH, SIGNAL} <= expired
    assert browser.get(APP1, "/public").text == "anonymous"
    assert browser.get(PORTAL, "/private").text == "alice"
    browser.take_over()
    assert browser.get(APP1, "/private").text == "alice"


def test_the_handoff_of_another_browsers_login_is_refused(sites):
    bob, alice = sites.browser(), sites.browser()
    bob.login("bob")
    alice.login("alice")
    token = bob.get(PORTAL, "/handoff").text  # bob mints it, alice's browser opens it
    assert alice.get(APP1, "/sso", query_string={"token": token}).status_code == 400
    assert alice.get(APP1, "/private").status_code == 401


FORGED_MARKERS = [
    "",
    "x",
    "A" * 21,
    "A" * 23,
    "A" * 4000,
    "AAAAAAAAAAAAAAAAAAAA=A",
    "AAAAAAAAAAAAAAAAAAAA A",
    "\u00e9" * 22,
    '"AAAAAAAAAAAAAAAAAAAAAA"',
    "BBBBBBBBBBBBBBBBBBBBBB",  # a well-formed id of no login of this browser
]


@pytest.mark.parametrize("marker", FORGED_MARKERS)
def test_a_forged_marker_can_only_log_the_browser_out(sites, marker):
    browser = sites.browser()
    browser.login("alice")
    browser.set(MARKER, marker)
    response = browser.get(PORTAL, "/private")
    assert response.status_code == 401
    assert browser.get(PORTAL, "/public").text == "anonymous"
    assert browser.cookie(ACCESS) is None  # an earlier login's cookies go


@pytest.mark.parametrize(
    "login_id",
    [None, 7, ["AAAAAAAAAAAAAAAAAAAAAA"], {"id": 1}, "", "A" * 21, "A" * 23, "AAAAAAAAAAAAAAAAAAAA+/"],
)
def test_a_token_without_a_well_formed_login_id_counts_as_absent(sites, login_id):
    """Tokens signed with the app's key but made without a login of the layer: issued before
    it had login ids, or by hand."""
    browser = sites.browser()
    portal = sites.apps["portal"]
    token_class = portal.extensions["vok_token"].token_class
    info = {} if login_id is None else {"login_id": login_id}
    with portal.test_request_context():
        browser.set(ACCESS, token_class.generate_access_token("alice", Acl([]), {}, info))
        browser.set(REFRESH, token_class.generate_refresh_token("alice", info))
    browser.set(MARKER, login_id if isinstance(login_id, str) else str(login_id))
    assert browser.get(PORTAL, "/private").status_code == 401


@pytest.mark.parametrize("login_id", ["", "short", "A" * 23, 12, "AAAAAAAAAAAAAAAAAAAA\nA"])
def test_login_refuses_a_login_id_that_no_login_made(login_id):
    app = make_site("portal")
    with app.test_request_context(), pytest.raises(ValueError, match="login_id"):
        app.extensions["vok_token"].manager.login(flask.Response(), "alice", Acl([]), {}, login_id=login_id)


# -- 2. logouts recorded in the store ---------------------------------------------------------------


@pytest.fixture(params=["memory", "sqlite", "redis"])
def shared_store(request, tmp_path):
    """Opens the stores of one test's "workers": each call a new store object on the same
    entries (the process's memory store, one SQLite file, one Redis server)."""
    memory = MemoryStore()
    opened = []

    def open_store():
        if request.param == "memory":
            return memory
        if request.param == "sqlite":
            store = SQLiteStore(tmp_path / "logins.db")
        else:
            store = RedisStore(request.getfixturevalue("redis_server").url, f"logins-{id(opened)}:")
        opened.append(store)
        return store

    yield open_store
    for store in opened:
        store.close()


def test_a_copied_refresh_token_is_refused_after_the_logout_in_every_worker(shared_store):
    # Two workers: the same sites, each with its own store object on the same entries.
    first, second = Sites(STORE=shared_store()), Sites(STORE=shared_store())
    victim = first.browser()
    victim.login("alice")
    refresh, marker = victim.cookie(REFRESH).value, victim.cookie(MARKER).value
    thief = second.browser()
    thief.set(REFRESH, refresh)
    thief.set(MARKER, marker)  # the login id is readable in the token's claims
    assert thief.get(PORTAL, "/private").text == "alice"  # before the logout, it works
    victim.post(PORTAL, "/logout")
    thief.drop(ACCESS)
    response = thief.get(PORTAL, "/private")
    assert response.status_code == 401
    assert REFRESH in set_cookie_attributes(response)  # refused, and its cookies go
    thief.set(REFRESH, refresh)
    assert second.browser().client.get("/public", base_url=PORTAL).text == "anonymous"
    assert thief.get(PORTAL, "/public").text == "anonymous"


@pytest.mark.parametrize("every_request", [False, True])
def test_a_copied_access_token_is_refused_at_its_next_request_after_the_logout_in_every_worker(
    shared_store, every_request
):
    # The copy goes to the other worker, which never saw the logout's request.
    first = Sites(STORE=shared_store(), CHECK_EVERY_REQUEST=every_request)
    second = Sites(STORE=shared_store(), CHECK_EVERY_REQUEST=every_request)
    victim, thief = first.browser(), second.browser()
    victim.login("alice")
    victim_login_id = victim.cookie(MARKER).value
    for name in (ACCESS, MARKER):
        thief.set(name, victim.cookie(name).value)
    assert thief.get(PORTAL, "/private").text == "alice"  # the other worker's watch is started
    victim.post(PORTAL, "/logout")
    # Redis brings the logout to the other worker's watch a message later (under a
    # millisecond on loopback); the database is read at the next question.
    watch = second.apps["portal"].extensions["vok_token"].logins.records.watch
    deadline = time.monotonic() + 5
    while not watch.contains(victim_login_id) and time.monotonic() < deadline:
        time.sleep(0.001)
    response = thief.get(PORTAL, "/private")
    assert response.status_code == 401
    assert ACCESS in set_cookie_attributes(response)  # refused, and its cookie goes


def test_a_logged_out_login_is_not_continued_by_a_handoff(shared_store):
    """A handoff prepared before the logout (or made at a worker that has not seen it yet)
    would give app1 new tokens of the logged-out login, living on beyond every copy."""
    first, second = Sites(STORE=shared_store()), Sites(STORE=shared_store())
    victim = first.browser()
    victim.login("alice")
    login_id = victim.cookie(MARKER).value
    victim.post(PORTAL, "/logout")
    app = second.apps["app1"]
    with app.test_request_context(), pytest.raises(LoginEnded, match="logged out"):
        app.extensions["vok_token"].manager.login(flask.Response(), "alice", login_id=login_id)
    # Where the store cannot say, the login is not continued either.
    app = make_site("app1", STORE=Failing(StoreError("down")), STORE_REQUIRED=False)
    with app.test_request_context(), pytest.raises(StoreError, match="cannot be continued"):
        app.extensions["vok_token"].manager.login(flask.Response(), "alice", login_id=login_id)


class Recording(Store):
    """Records each call as made; holds the keys added, for ever."""

    def __init__(self):
        self.calls = []
        self.keys = set()

    def _add(self, key, ttl):
        self.calls.append(("add", key.decode(), ttl))
        added = key not in self.keys
        self.keys.add(key)
        return added

    def _add_watched(self, key, ttl, watched):
        self.calls.append(("add", key.decode(), ttl, watched))
        added = key not in self.keys
        self.keys.add(key)
        return added

    def _put(self, key, ttl):
        self.calls.append(("put", key.decode(), ttl))
        self.keys.add(key)

    def _contains(self, key):
        self.calls.append(("contains", key.decode()))
        return key in self.keys

    def revoked(self):
        return sorted(call[:3] for call in self.calls if call[0] == "add" and call[1].startswith("revoked:"))

    def _incr(self, key, ttl):
        raise AssertionError("the layer never counts")

    def _delete(self, key):
        raise AssertionError("the layer never deletes")


@pytest.mark.parametrize(
    ("lifetime", "max_age", "ttl"),
    [
        (600, None, 600.0),
        (2**31 - 1, None, 2.0**31 - 1),  # the longest lifetime taken
        (2**31 - 1, 86400, 86460.0),  # no longer than a login can live, and the clock skew
        (600, 86400, 600.0),
    ],
)
def test_a_logout_is_kept_as_long_as_a_refresh_token_lives(lifetime, max_age, ttl):
    store = Recording()
    browser = Sites(
        STORE=store, REFRESH_TOKEN_LIFETIME=lifetime, ACCESS_TOKEN_LIFETIME=60, LOGIN_MAX_AGE=max_age
    ).browser()
    store.calls.clear()  # the check at each site's start
    browser.login("alice")
    login_id = browser.cookie(MARKER).value
    browser.drop(ACCESS)
    assert browser.get(PORTAL, "/private").text == "alice"
    browser.post(PORTAL, "/logout")
    assert store.calls == [
        ("put", f"begun:{login_id}", ttl),
        ("contains", f"revoked:{login_id}"),  # the refresh
        ("contains", f"revoked:{login_id}"),  # the logout's own access token, through the watch
        ("add", f"revoked:{login_id}", ttl, 120.0),  # watched while an access token lives
    ]


def test_a_logout_is_kept_as_long_as_an_access_token_lives_where_every_request_checks(monkeypatch):
    """An access token that lives longer than a refresh token: the copy must not be admitted
    again when the logout's record runs out before it does."""
    later = types.SimpleNamespace(monotonic=lambda: time.monotonic() + 601)
    sites = Sites(
        STORE=MemoryStore(), CHECK_EVERY_REQUEST=True, ACCESS_TOKEN_LIFETIME=7200, REFRESH_TOKEN_LIFETIME=600
    )
    victim, thief = sites.browser(), sites.browser()
    victim.login("alice")
    copy = {name: victim.cookie(name).value for name in (ACCESS, MARKER)}
    victim.post(PORTAL, "/logout")
    for now in (time, later):  # ten minutes on, the copy has more than an hour to live
        monkeypatch.setattr(memory, "time", now)
        for name, value in copy.items():
            thief.set(name, value)
        assert thief.get(PORTAL, "/private").status_code == 401


def test_a_logout_records_every_login_id_the_browser_holds():
    store = Recording()
    sites = Sites(STORE=store)
    browser = sites.browser()
    browser.login("bob")
    browser.take_over()
    bob = browser.cookie(MARKER).value
    browser.login("alice")  # app1 still holds bob's tokens
    alice = browser.cookie(MARKER).value
    browser.post(APP1, "/logout")
    assert store.revoked() == sorted(
        [("add", f"revoked:{alice}", MAX_AGE_TTL), ("add", f"revoked:{bob}", MAX_AGE_TTL)]
    )


def signal_claiming(login_id, beside=None):
    """A refresh signal of alice signed with the sites' key, of the login ``login_id``; with
    ``beside``, a login id claimed beside its token_info too (which the readers merge in)."""
    claims = {"user_id": "alice", "name": SIGNAL, "iss": "vok_token", "exp": 2**40}
    claims["token_info"] = {"login_id": login_id, "login_began": int(time.time())}
    if beside is not None:
        claims["login_id"] = beside
    return jwt.encode(claims, KEY, algorithm="HS512")


def test_a_logout_verifies_each_token_of_the_browsers_login_once_at_most(monkeypatch):
    """The user's access token names the login: the signal and the refresh token of the same
    login add nothing, and are not verified again."""
    store = Recording()
    sites = Sites(STORE=store)
    browser = sites.browser()
    browser.login("alice")
    alice = browser.cookie(MARKER).value
    token_class = sites.apps["portal"].extensions["vok_token"].token_class
    parsed = []
    parse_token = token_class.parse_token

    def counting(cls, token):
        parsed.append(token)
        return parse_token(token)

    monkeypatch.setattr(token_class, "parse_token", classmethod(counting))
    browser.post(PORTAL, "/logout")
    assert parsed == [browser_access := parsed[0]] and browser_access.count(".") == 2
    assert store.revoked() == [("add", f"revoked:{alice}", MAX_AGE_TTL)]


@pytest.mark.parametrize(
    ("signal", "revoked"),
    [
        pytest.param(lambda own, other: signal_claiming(other), "other", id="another login"),
        pytest.param(lambda own, other: signal_claiming(own, beside=other), "other", id="claimed beside"),
        pytest.param(lambda own, other: signal_claiming(other, beside=own), None, id="own beside"),
        pytest.param(lambda own, other: "x." + own + ".y", None, id="not a token"),
    ],
)
def test_a_logout_verifies_every_token_that_may_name_another_login(signal, revoked):
    """A token is left unverified only where the login id it claims is known already; one
    that claims another login, beside its token_info too, is verified and recorded."""
    store = Recording()
    sites = Sites(STORE=store)
    browser = sites.browser()
    browser.login("alice")
    own, other = browser.cookie(MARKER).value, "B" * 22
    cookies = {name: browser.cookie(name).value for name in (ACCESS, MARKER, ROOT)}
    cookies[SIGNAL] = signal(own, other)
    client = Client(sites, use_cookies=False)
    header = "; ".join(f"{name}={value}" for name, value in cookies.items())
    assert client.post("/logout", base_url=PORTAL, headers={"Cookie": header}).status_code == 200
    expected = {own} if revoked is None else {own, other}
    assert store.revoked() == sorted(("add", f"revoked:{login_id}", MAX_AGE_TTL) for login_id in expected)


def segment(payload):
    return base64.urlsafe_b64encode(payload.encode()).decode().rstrip("=")


@pytest.mark.parametrize(
    ("token", "claimed"),
    [
        (f"h.{segment(json.dumps({'token_info': {'login_id': 'A' * 22}}))}.s", "A" * 22),
        (f"h.{segment(json.dumps({'login_id': 'B' * 22, 'token_info': {'login_id': 'A' * 22}}))}.s", "B" * 22),
        (f"h.{segment(json.dumps({'login_id': ['A'], 'token_info': {'login_id': 'A' * 22}}))}.s", None),
        (f"h.{segment(json.dumps({'token_info': ['login_id']}))}.s", None),
        (f"h.{segment(json.dumps(['login_id']))}.s", None),
        (f"h.{segment('[' * 100_000)}.s", None),
        (f"h.{segment('{not json')}.s", None),
        ("h.\u00e9\u00e9.s", None),
        ("h.!!!.s", None),
        ("no dots", None),
        ("one.dot", None),
        ("", None),
    ],
    ids=[
        "in token_info", "beside it wins", "not text", "token_info a list", "a list", "nested",
        "not json", "not ascii", "not base64", "no dots", "one dot", "empty",
    ],
)  # fmt: skip
def test_the_login_id_a_token_claims_is_read_safely_from_any_text(token, claimed):
    assert logins_module.claimed_login_id(token) == claimed


def test_the_default_store_is_a_database_file_in_the_instance_folder(tmp_path):
    """The workers of one machine share it without a setting: a logout at one holds at all."""
    workers = []
    for _ in range(2):
        app = flask.Flask("worker", instance_path=str(tmp_path / "instance"))  # made if missing
        app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
        tokens = TokenManager(app)
        tokens.user_loader(lambda user_id, token_info: (Acl([]), {}))
        app.add_url_rule("/me", "me", lambda: current_user.id or "nobody")
        app.add_url_rule(
            "/logout", "logout", lambda t=tokens: t.logout(flask.Response("bye")), methods=["POST"]
        )
        workers.append((app, tokens))
    (first, tokens), (second, _) = workers
    store = first.extensions["vok_token"].logins.records.store
    assert isinstance(store, SQLiteStore) and store.path == str(tmp_path / "instance" / "vok_token.db")
    browser, thief = first.test_client(), second.test_client()
    tokens.login_test_client(browser, "alice")
    for name in (ACCESS, MARKER):
        thief.set_cookie(name, browser.get_cookie(name).value)
    assert thief.get("/me").text == "alice"
    browser.post("/logout")
    assert thief.get("/me").text == "nobody"


def memory_store_warnings(caplog):
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "vok_token" and "records logouts in this process's memory" in r.getMessage()
    ]


def test_the_memory_store_outside_tests_is_named_in_a_warning_once(monkeypatch, caplog):
    monkeypatch.setattr(login_records, "_warned_memory", False)
    for _ in range(2):
        app = flask.Flask("production")
        app.config.update(
            VOK_TOKEN_KEYS=[KEY],
            VOK_TOKEN_IMPLICIT_REFRESH=False,
            VOK_TOKEN_REFRESH_VIEW=False,
            VOK_TOKEN_STORE="memory://",
        )
        TokenManager(app)
        app.test_client().get("/")
    warnings = memory_store_warnings(caplog)
    assert len(warnings) == 1 and "sqlite:///" in warnings[0] and "redis://" in warnings[0]


@pytest.mark.parametrize(
    ("after_init", "warned"),
    [
        ({"TESTING": True}, False),  # a test fixture's app.config.update after create_app()
        ({"DEBUG": True}, False),  # flask run --debug: one process, the reloader's parent serves nothing
        ({}, True),
    ],
)
def test_the_memory_store_warning_follows_the_mode_the_app_serves_in(monkeypatch, caplog, after_init, warned):
    monkeypatch.setattr(login_records, "_warned_memory", False)
    app = flask.Flask("factory")
    app.config.update(
        VOK_TOKEN_KEYS=[KEY],
        VOK_TOKEN_IMPLICIT_REFRESH=False,
        VOK_TOKEN_REFRESH_VIEW=False,
        VOK_TOKEN_STORE="memory://",
    )
    TokenManager(app)
    assert memory_store_warnings(caplog) == []  # an app made but never served says nothing
    app.config.update(after_init)
    app.test_client().get("/")
    assert bool(memory_store_warnings(caplog)) is warned


class Failing(Store):
    """A store whose every answer is a failure, or an answer of the wrong kind."""

    def __init__(self, answer):
        self.answer = answer

    def _answer(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    def _add(self, key, ttl):
        return self._answer()

    def _contains(self, key):
        return self._answer()

    def _incr(self, key, ttl):
        return self._answer()

    def _delete(self, key):
        return self._answer()


SILENT_TIMEOUT = 0.2  # seconds the silent server costs each question


def unanswering_store(kind, stack):
    if kind == "failing":
        return Failing(StoreError("disk I/O error"))
    if kind == "wrong answer":
        return Failing("yes")
    if kind == "closed port":
        return stack.enter_context(RedisStore(closed_port_url(), timeout=SILENT_TIMEOUT))
    reply = {
        "garbage": always(b"$-7\r\n\x00\xff"),
        "silent": always(FakeRedis.SILENT),
        "wrong type": like_redis(EXISTS=b"+yes\r\n", SET=b":1\r\n"),
    }[kind]
    server = stack.enter_context(FakeRedis(reply))
    return stack.enter_context(RedisStore(server.url, timeout=SILENT_TIMEOUT))


UNANSWERING = ["failing", "wrong answer", "closed port", "garbage", "silent", "wrong type"]


@pytest.mark.parametrize("kind", UNANSWERING)
def test_a_store_that_does_not_answer_refuses_the_refresh_and_breaks_no_page(kind, fresh_log, caplog):
    with contextlib.ExitStack() as stack:
        sites = Sites(STORE=unanswering_store(kind, stack), CHECK_EVERY_REQUEST=True, STORE_REQUIRED=False)
        caplog.clear()  # what each site's start logged
        browser = sites.browser()
        login = browser.post(PORTAL, "/login", data={"user": "alice"})
        assert login.status_code == 200
        for drop_access in (False, True):  # the per-request check, then the refresh
            if drop_access:
                browser.drop(ACCESS)
            assert browser.get(PORTAL, "/public").text == "anonymous"
            response = browser.get(PORTAL, "/private")
            assert response.status_code == 401
            assert ACCESS not in set_cookie_attributes(response)
            assert REFRESH not in set_cookie_attributes(response)  # kept for when the store is back
        logout = browser.post(PORTAL, "/logout")
        assert logout.status_code == 200 and decoded(browser.cookie(ROOT).value)["login"] is False
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert all("the login store did not answer" in error for error in errors), errors
    # The first failure is reported, with what it cost: the login's place in the user's list
    # (vok_token.flask.registry), its record, or (a store that answers nonsense to a write)
    # the check of the access token; each cost once.
    assert any(
        cost in errors[0]
        for cost in ("a login not listed", "a login not recorded", "an access token not checked")
    ), errors
    costs = [error.rpartition("; ")[2].partition(":")[0] for error in errors]
    assert len(costs) == len(set(costs)), errors


def test_store_errors_are_logged_once_a_minute_with_a_count(fresh_log, caplog):
    sites = Sites(STORE=Failing(StoreError("down")), STORE_REQUIRED=False)
    caplog.clear()  # what each site's start logged
    browser = sites.browser()
    browser.login("alice")  # its record fails: the first report
    browser.drop(ACCESS)
    for _ in range(3):
        browser.get(PORTAL, "/private")
    logging_module.STORE_FAILED["refresh"]._last = time.monotonic() - 61  # a minute later
    browser.get(PORTAL, "/private")
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 3, errors
    assert "a refresh refused (2 more store errors of this kind since the last report)" in errors[2]


def test_an_error_on_every_request_hides_no_logout_lost(fresh_log, caplog):
    sites = Sites(STORE=Failing(StoreError("down")), STORE_REQUIRED=False)
    browser = sites.browser()
    browser.login("alice")
    for _ in range(3):  # each one's access token goes unchecked
        browser.get(PORTAL, "/private")
    caplog.clear()
    browser.post(PORTAL, "/logout")
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert any("a logout not recorded: copies of that login's tokens" in error for error in errors), errors


@pytest.mark.parametrize(
    ("config", "message"),
    [
        ({"STORE": 42}, "must be a store URL, a vok_token.store.Store or None, not int"),
        ({"STORE": ""}, "Unknown store URL scheme"),
        ({"STORE": "ftp://store.example.org/"}, "Unknown store URL scheme 'ftp'"),
        ({"STORE": "memory://extra"}, "nothing after memory://"),
        ({"STORE": "sqlite:///no/such/directory/x.db"}, "names a store that cannot be opened"),
        ({"STORE": "postgres://user:secret-password@db.example.org/x"}, "Unknown store URL scheme"),
        ({"STORE": object()}, "not object"),
        ({"CHECK_EVERY_REQUEST": "maybe"}, "CHECK_EVERY_REQUEST must be True or False"),
        ({"LOGIN_MARKER_NAME": "vok_access_token"}, "the name of another of the app's cookies"),
        ({"LOGIN_MARKER_NAME": "a b"}, "must be a valid cookie name"),
        ({"LOGIN_MARKER_NAME": ""}, "must be a valid cookie name"),
    ],
)
def test_store_and_marker_settings_refuse_what_they_cannot_use(config, message):
    with pytest.raises(TokenConfigError, match=message) as raised:
        make_site("portal", **config)
    assert "secret-password" not in str(raised.value)


def test_settings_from_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("FLASK_VOK_TOKEN_STORE", f"sqlite:///{tmp_path}/env.db")
    monkeypatch.setenv("FLASK_VOK_TOKEN_CHECK_EVERY_REQUEST", "true")
    app = flask.Flask("environment")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
    app.config.from_prefixed_env()
    TokenManager(app)
    state = app.extensions["vok_token"]
    assert isinstance(state.logins.records.store, SQLiteStore)
    assert state.options[config.CHECK_EVERY_REQUEST] is True


def test_a_store_made_from_a_url_is_closed_with_its_app_and_a_given_one_is_not(tmp_path):
    given = SQLiteStore(tmp_path / "given.db")
    stores = []
    for setting in (f"sqlite:///{tmp_path}/own.db", given):
        app = make_site("portal", STORE=setting)
        stores.append(app.extensions["vok_token"].logins.records.store)
        del app
    gc.collect()
    with pytest.raises(StoreError, match="is closed"):
        stores[0].contains("revoked:x")
    assert stores[1] is given and given.contains("revoked:x") is False
    given.close()


@pytest.mark.parametrize("kind", ["sqlite", "redis"])
def test_an_app_that_goes_leaves_the_store_it_shares_with_another_working(
    kind, tmp_path, request, fresh_log, caplog
):
    # An app factory called once per test, with one store object: the app of an earlier
    # test goes while the next one serves.
    if kind == "sqlite":
        given = SQLiteStore(tmp_path / "given.db")
    else:
        given = RedisStore(request.getfixturevalue("redis_server").url, f"test-{uuid.uuid4().hex}:")
    try:
        earlier = Sites(STORE=given)
        sites = Sites(STORE=given)
        browser = sites.browser()
        browser.login("alice")
        gone = weakref.ref(earlier.apps["portal"])
        del earlier
        gc.collect()
        assert gone() is None
        assert browser.get(PORTAL, "/private").text == "alice"
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    finally:
        given.close()


def test_without_a_store_a_logout_ends_the_login_in_its_own_browser_only():
    sites = Sites(STORE=None)
    victim, thief = sites.browser(), sites.browser()
    victim.login("alice")
    for name in (REFRESH, MARKER):
        thief.set(name, victim.cookie(name).value)
    victim.post(PORTAL, "/logout")
    assert victim.get(PORTAL, "/private").status_code == 401
    assert thief.get(PORTAL, "/private").text == "alice"


# -- 4. every logout leaves a logged-out root header --------------------------------------------------

LOGGED_IN = header_value({"login": True, "root_menu": {"app1": {"url": "https://app1.example.org"}}})


@pytest.mark.parametrize(
    "root",
    [None, "e30=", "!!not base64", "bnVsbA==", header_value([1]), header_value("x"), LOGGED_IN],
    ids=["absent", "empty object", "undecodable", "null", "list", "text", "logged in"],
)
def test_a_logout_always_leaves_a_logged_out_root_header_and_no_marker(sites, root):
    browser = sites.browser()
    browser.login("alice")
    if root is not None:
        browser.set(ROOT, root)
    else:
        browser.client.delete_cookie(ROOT, domain=DOMAIN)
    response = browser.post(APP1, "/logout")
    cookies = set_cookie_attributes(response)
    assert len([h for h in response.headers.getlist("Set-Cookie") if h.startswith(f"{ROOT}=")]) == 1
    value, attributes = cookies[ROOT]
    header = decoded(value)
    assert header["login"] is False and attributes["domain"] == DOMAIN
    if root == LOGGED_IN:
        assert header["root_menu"] == {"app1": {"url": "https://app1.example.org"}}  # kept
    assert cookies[MARKER][1]["max-age"] == "0" and cookies[MARKER][1]["domain"] == DOMAIN
    assert browser.cookie(MARKER) is None
    assert browser.get(PORTAL, "/private").status_code == 401


# -- 5. a standalone application: login ids without a marker ------------------------------------


def test_a_standalone_app_records_its_logouts_without_a_marker_that_a_sibling_could_toss():
    """Without header cookies an app writes no cookie for the root domain, the marker neither:
    a sibling host's marker cannot log its users out, and its logouts still hold for copies."""
    sites = Sites(STORE=MemoryStore(), HEADER_COOKIES=False)
    victim, thief = sites.browser(), sites.browser()
    response = victim.post(PORTAL, "/login", data={"user": "alice"})
    assert set(set_cookie_attributes(response)) == {ACCESS, REFRESH, SIGNAL}
    assert victim.cookie(MARKER) is None and claims(victim.cookie(ACCESS).value)["token_info"]["login_id"]
    victim.set(MARKER, "A" * 22)  # a sibling host's marker for the whole root domain
    assert victim.get(PORTAL, "/private").text == "alice"
    victim.drop(ACCESS)
    assert victim.get(PORTAL, "/private").text == "alice"  # refreshed
    thief.set(REFRESH, victim.cookie(REFRESH).value)
    response = victim.post(PORTAL, "/logout")
    assert set(set_cookie_attributes(response)) == {ACCESS, REFRESH, SIGNAL}
    assert victim.get(PORTAL, "/private").status_code == 401
    assert thief.get(PORTAL, "/private").status_code == 401  # the copy is refused too


# -- 6. what a sibling host can toss in front of a logout -------------------------------------------


@pytest.mark.parametrize("tossed", ["forged", "AAAAAAAAAAAAAAAAAAAAAA"], ids=["garbage", "another id"])
def test_cookies_tossed_ahead_of_the_browsers_own_do_not_keep_its_logout_from_being_recorded(sites, tossed):
    """A sibling host sets a marker and token cookies for the whole root domain with the path
    of the logout view: the browser sends them there ahead of its own (the longer path
    first). The logout still records the browser's login, so copies of its tokens go too."""
    victim, thief = sites.browser(), sites.browser()
    victim.login("alice")
    own = {name: victim.cookie(name).value for name in (ACCESS, SIGNAL, MARKER, ROOT)}
    for name in (REFRESH, MARKER):
        thief.set(name, victim.cookie(name).value)
    cookies = [f"{name}={tossed}" for name in (MARKER, ACCESS, SIGNAL)]
    cookies += [f"{name}={value}" for name, value in own.items()]
    client = Client(sites, use_cookies=False)
    assert client.post("/logout", base_url=PORTAL, headers={"Cookie": "; ".join(cookies)}).status_code == 200
    assert thief.get(PORTAL, "/private").status_code == 401


def test_a_handed_over_login_extends_its_record(monkeypatch):
    """The handoff gives app1 tokens that live a lifetime from now: the record that the login
    began must live as long, or a logout where the browser holds only its marker records
    nothing once the portal's record runs out, and app1's tokens live on."""
    sites = Sites(STORE=MemoryStore(), REFRESH_TOKEN_LIFETIME=600, ACCESS_TOKEN_LIFETIME=60)
    browser = sites.browser()
    browser.login("alice")
    login_id = browser.cookie(MARKER).value
    store = sites.apps["portal"].extensions["vok_token"].logins.records.store
    later = types.SimpleNamespace(monotonic=lambda: time.monotonic() + 500)
    monkeypatch.setattr(memory, "time", later)
    assert browser.take_over().status_code == 200
    monkeypatch.setattr(
        memory, "time", types.SimpleNamespace(monotonic=lambda: time.monotonic() + 700)
    )  # the portal's login is over, app1's tokens from the handoff are not
    assert store.contains(f"begun:{login_id}")
    client = Client(sites, use_cookies=False)
    client.post("/logout", base_url=PORTAL, headers={"Cookie": f"{MARKER}={login_id}"})
    assert store.contains(f"revoked:{login_id}")


@pytest.mark.parametrize("count", [1, 2, 200])
def test_a_logout_records_no_made_up_marker(count):
    """Anyone can send markers: each would be kept for the refresh token's lifetime. Only a
    login that began is recorded, and of the markers sent two are asked about at most."""
    store = Recording()
    sites = Sites(STORE=store)
    store.calls.clear()  # the check at each site's start
    markers = [f"{number:022d}" for number in range(count)]
    cookie = "; ".join(f"{MARKER}={marker}" for marker in markers)
    client = Client(sites, use_cookies=False)
    assert client.post("/logout", base_url=PORTAL, headers={"Cookie": cookie}).status_code == 200
    assert store.revoked() == []
    assert len(store.calls) == min(count, 2)
    browser = sites.browser()
    browser.login("alice")  # a login that began: its marker alone ends it
    login_id = browser.cookie(MARKER).value
    assert (
        client.post("/logout", base_url=APP1, headers={"Cookie": f"{MARKER}={login_id}"}).status_code == 200
    )
    assert store.revoked() == [("add", f"revoked:{login_id}", MAX_AGE_TTL)]
    browser.drop(ACCESS)
    assert browser.get(PORTAL, "/private").status_code == 401


# -- 5. what a sibling host can do with the cookies it writes ------------------------------------

# Each row of the security notes' table of cookies: the names a sibling host writes for the
# whole root domain, with the values of bob's own login. Over HTTPS with the default prefixes
# the token cookies are __Host- names, which a browser takes from no other host: the sibling
# can only write the plain names, which the apps do not read.
SIBLING_WRITES = {
    "access token": (ACCESS,),
    "refresh token": (REFRESH,),
    "refresh signal": (SIGNAL,),
    "root header": (ROOT,),
    "app header": ("vok_app_header_token",),
    "marker": (MARKER,),
    "a whole login": (ACCESS, REFRESH, SIGNAL, MARKER),
}


@pytest.mark.parametrize("alice_at_app1", [True, False], ids=["alice at app1", "alice not yet at app1"])
@pytest.mark.parametrize("row", SIBLING_WRITES)
@pytest.mark.parametrize("secure", [True, False], ids=["https", "http"])
def test_a_sibling_host_can_at_worst_log_a_browser_out(secure, row, alice_at_app1):
    sites = Sites(STORE=MemoryStore(), COOKIE_SECURE=secure)
    prefix = "__Host-" if secure else ""
    bob, alice = sites.browser(), sites.browser()
    bob.login("bob")
    assert bob.take_over().status_code == 200
    alice.login("alice")
    if alice_at_app1:
        assert alice.take_over().status_code == 200
    for name in SIBLING_WRITES[row]:
        own = bob.cookie(prefix + name if name in (ACCESS, REFRESH, SIGNAL) else name, host="app1")
        alice.client.set_cookie(name, own.value, domain=DOMAIN, origin_only=False)  # every host
    seen = {alice.get(url, "/public").text for url in (PORTAL, APP1)}
    if not secure and row == "a whole login" and not alice_at_app1:
        # The limit of plain HTTP: every cookie of bob's login, and nothing of alice's at app1
        # to tell them apart. Hence Secure cookies with __Host- names by default.
        assert seen == {"anonymous", "bob"}
    else:
        assert seen <= {"alice", "anonymous"}
