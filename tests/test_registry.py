"""The logins of each user listed in the store: the record a login and a handoff write, the
renewals, the bound per user, ending logins, the idle timeout and the max age.

A portal and an application of example.org share one store, as in tests/test_logins.py; a
"worker" is another pair of apps with its own store object on the same entries (this
process's memory, one SQLite file, one Redis server on a loopback port). The apps sit behind
``ProxyFix``, which gives them the client address of ``X-Forwarded-For``. Time moves through
``logins.clock``, the one time source of the lifetimes and the registry; the tokens' own
expiry is the class's, on the real clock, so a test drops the access token where one would
have run out.
"""

import dataclasses
import json
import logging
import uuid

import flask
import pytest
import redis
from support.helpers import claims, eventually, set_cookies
from vok_engine import Acl
from werkzeug.middleware.proxy_fix import ProxyFix
from werkzeug.test import Client

from vok_token.flask import (
    Login,
    LoginEnded,
    TokenConfigError,
    TokenManager,
    current_user,
    login_required,
    logins,
)
from vok_token.flask.login_records import revoked_key
from vok_token.flask.registry import RENEWAL_RECORDED_EVERY, Record, device_label, map_key
from vok_token.store import MAX_VALUE_BYTES, MemoryStore, RedisStore, SQLiteStore, Store, StoreError
from vok_token.token import FlaskToken

KEY = "registry-test-key-01-" + "r" * 64
ACCESS, REFRESH, MARKER = "vok_access_token", "vok_refresh_token", "vok_login"
PORTAL, APP1 = "http://portal.example.org", "http://app1.example.org"
FIREFOX = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"
T0 = 1_800_000_000


def make_site(name, store, **settings):
    app = flask.Flask(f"registry_{name}")
    app.config.update(
        TESTING=True,
        VOK_TOKEN_KEYS=[KEY],
        VOK_TOKEN_STORE=store,
        VOK_TOKEN_TRUST_FORWARDED_HOST=1,
        VOK_TOKEN_APP_NAME=name.title(),
    )
    app.config.update({f"VOK_TOKEN_{key}": value for key, value in settings.items()})
    app.wsgi_app = ProxyFix(app.wsgi_app, x_for=1)
    tokens = TokenManager(app)

    @tokens.user_loader
    def load_user(user_id, token_info):
        return Acl([]), {}

    @app.post("/login")
    def login():
        return tokens.login(flask.Response("in"), flask.request.form["user"], apps=["app1"])

    @app.post("/logout")
    def logout():
        return tokens.logout(flask.Response("out"))

    @app.get("/handoff")
    @login_required(api=True)
    def handoff():
        info = {"login_id": current_user.token_info["login_id"]}
        return tokens.token_class.generate_confirm_token(current_user.id, info)

    @app.get("/sso")
    def sso():
        user_id, info = tokens.token_class.parse_confirm_token(flask.request.args["token"])
        try:
            return tokens.login(flask.Response("taken over"), user_id, login_id=info["login_id"])
        except LoginEnded:
            return "ended", 400

    @app.get("/private")
    @login_required(api=True)
    def private():
        return current_user.id

    return app


class Sites:
    """The portal and app1 of one worker, routed by host."""

    def __init__(self, store, **settings):
        self.store = store
        self.apps = {name: make_site(name, store, **settings) for name in ("portal", "app1")}
        self.tokens = self.apps["portal"].extensions["vok_token"].manager

    def __call__(self, environ, start_response):
        environ["HTTP_X_FORWARDED_HOST"] = environ["HTTP_HOST"]
        return self.apps[environ["HTTP_HOST"].partition(".")[0]](environ, start_response)

    def browser(self, user_agent=FIREFOX, address="198.51.100.7"):
        return Browser(self, user_agent, address)

    def listed(self, user_id):
        with self.apps["portal"].app_context():
            return self.tokens.logins(user_id)

    def records(self, user_id):
        return {
            login_id: json.loads(value) for login_id, value in self.store.fields(map_key(user_id)).items()
        }


class Browser:
    def __init__(self, sites, user_agent, address):
        self.sites = sites
        self.client = Client(sites)
        self.environ = {"HTTP_USER_AGENT": user_agent, "HTTP_X_FORWARDED_FOR": address}

    def get(self, url, path, **kwargs):
        return self.client.get(path, base_url=url, environ_overrides=self.environ, **kwargs)

    def post(self, url, path, **kwargs):
        return self.client.post(path, base_url=url, environ_overrides=self.environ, **kwargs)

    def login(self, user="alice"):
        assert self.post(PORTAL, "/login", data={"user": user}).status_code == 200
        return self.login_id

    def take_over(self, url=APP1):
        token = self.get(PORTAL, "/handoff").text
        return self.get(url, "/sso", query_string={"token": token})

    @property
    def login_id(self):
        return self.client.get_cookie(MARKER, domain="example.org").value

    def cookie(self, name, host="portal"):
        cookie = self.client.get_cookie(name, domain=f"{host}.example.org")
        return None if cookie is None else cookie.value

    def drop_access(self, host="portal"):
        """As though the access token had run out: the next request renews it."""
        self.client.delete_cookie(ACCESS, domain=f"{host}.example.org")

    def copy_to(self, other, host="portal"):
        """Another browser (a thief's) with this one's cookies for ``host``."""
        for name in (ACCESS, REFRESH):
            value = self.cookie(name, host)
            if value is not None:
                other.client.set_cookie(name, value, domain=f"{host}.example.org", origin_only=True)
        other.client.set_cookie(MARKER, self.login_id, domain="example.org", origin_only=False)


@pytest.fixture(params=["memory", "sqlite", "redis"])
def shared_store(request, tmp_path):
    """Opens the stores of one test's workers: each call a new store object on the same
    entries."""
    memory = MemoryStore()
    prefix = f"registry-{uuid.uuid4().hex}:"
    opened = []

    def open_store():
        if request.param == "memory":
            store = memory
        elif request.param == "sqlite":
            store = SQLiteStore(tmp_path / "registry.db")
        else:
            store = RedisStore(request.getfixturevalue("redis_server").url, prefix)
        if type(store)._fields is Store._fields:
            pytest.skip(f"{type(store).__name__} keeps no maps")
        opened.append(store)
        return store

    yield open_store
    for store in opened:
        if store is not memory:
            store.close()


@pytest.fixture
def store(shared_store):
    return shared_store()


@pytest.fixture
def clock(monkeypatch):
    """The time of the lifetimes and the registry, moved by hand: ``clock.now += seconds``."""

    class Clock:
        now = T0

    moved = Clock()
    monkeypatch.setattr(logins, "clock", lambda: moved.now)
    return moved


def refused_at_next_request(browser, url, path="/private"):
    """Whether the browser's next request is refused: the watch of another worker learns of
    a logout at once from the database, a message later from Redis."""
    eventually(lambda: browser.get(url, path).status_code == 401, 5, "the refusal")
    return True


# -- the record ----------------------------------------------------------------------------------


def test_a_login_records_the_device_the_address_and_the_app(store, clock):
    sites = Sites(store)
    login_id = sites.browser(address="203.0.113.9").login("alice")
    assert sites.records("alice") == {
        login_id: {
            "user": "alice",
            "began": T0,
            "renewed": T0,
            "agent": "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
            "address": "203.0.113.9",  # as ProxyFix gives it to the app
            "apps": ["Portal"],
        }
    }
    [login] = sites.listed("alice")
    assert login == Login(
        login_id,
        "alice",
        login.began,
        login.renewed,
        "Firefox 133 on Ubuntu",
        "203.0.113.9",
        ("Portal",),
        "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    )
    assert login.began.tzinfo is not None and login.began.timestamp() == T0


def test_a_handoff_adds_its_app_and_keeps_when_the_login_began(store, clock):
    sites = Sites(store)
    browser = sites.browser()
    login_id = browser.login()
    clock.now += 50
    assert browser.take_over().status_code == 200
    record = sites.records("alice")[login_id]
    assert (record["began"], record["renewed"], record["apps"]) == (T0, T0 + 50, ["Portal", "App1"])
    # The tokens of both apps say when the login began: the max age counts from there.
    for host in ("portal", "app1"):
        assert claims(browser.cookie(ACCESS, host))["token_info"]["login_began"] == T0


def test_a_handoff_of_a_login_the_list_does_not_hold_is_refused(store, clock):
    sites = Sites(store)
    browser = sites.browser()
    login_id = browser.login()
    store.delete_fields(map_key("alice"), [login_id])
    assert browser.take_over().text == "ended"
    with sites.apps["app1"].test_request_context(), pytest.raises(LoginEnded):
        sites.tokens.login(flask.Response(), "alice", login_id="B" * 22)


def test_without_a_list_a_continued_login_begins_at_the_handoff(store, clock):
    sites = Sites(store, LOGINS_PER_USER=0)
    browser = sites.browser()
    browser.login()
    clock.now += 50
    assert browser.take_over().status_code == 200
    assert claims(browser.cookie(ACCESS, "app1"))["token_info"]["login_began"] == T0 + 50
    assert store.fields(map_key("alice")) == {}


def test_a_renewal_is_written_once_an_interval_or_for_a_new_app(store, clock):
    sites = Sites(store)
    browser = sites.browser()
    login_id = browser.login()
    renewals = []
    for step in (RENEWAL_RECORDED_EVERY - 1, 1, 10):
        clock.now += step
        browser.drop_access()
        assert browser.get(PORTAL, "/private").text == "alice"
        renewals.append(sites.records("alice")[login_id]["renewed"])
    assert renewals == [T0, T0 + RENEWAL_RECORDED_EVERY, T0 + RENEWAL_RECORDED_EVERY]
    # A renewal at an app the login has not reached is written at once.
    clock.now += 1
    browser.take_over()
    assert sites.records("alice")[login_id]["apps"] == ["Portal", "App1"]


def test_a_record_the_store_lost_is_written_again_at_the_next_renewal(store, clock):
    sites = Sites(store)
    browser = sites.browser()
    login_id = browser.login()
    store.delete_fields(map_key("alice"), [login_id])
    clock.now += 10
    browser.drop_access()
    assert browser.get(PORTAL, "/private").text == "alice"  # nobody is logged out
    record = sites.records("alice")[login_id]
    assert (record["began"], record["renewed"], record["apps"]) == (T0, T0 + 10, ["Portal"])


@pytest.fixture
def redis_store(redis_server):
    store = RedisStore(redis_server.url, f"registry-{uuid.uuid4().hex}:")
    yield store
    store.close()


def test_a_renewal_asks_redis_both_its_questions_in_one_round_trip(redis_store, clock, monkeypatch):
    sites = Sites(redis_store)
    browser = sites.browser()
    browser.login()
    packets = []
    send = redis.connection.AbstractConnection.send_packed_command

    def recorded(connection, command, *args, **kwargs):
        packets.append(b"".join(command) if isinstance(command, list) else command)
        return send(connection, command, *args, **kwargs)

    monkeypatch.setattr(redis.connection.AbstractConnection, "send_packed_command", recorded)
    clock.now += 10
    browser.drop_access()
    assert browser.get(PORTAL, "/private").text == "alice"
    asked = [packet for packet in packets if b"EXISTS" in packet or b"HGETALL" in packet]
    assert len(asked) == 1 and b"HGETALL" in asked[0] and b"EXISTS" in asked[0]


def test_a_renewal_whose_list_redis_cannot_read_goes_on(redis_store, redis_server, clock):
    sites = Sites(redis_store)
    browser = sites.browser()
    login_id = browser.login()
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    try:
        client.set(redis_store.prefix.encode() + map_key("alice").encode(), "not a map")
    finally:
        client.close()
    clock.now += 10
    browser.drop_access()
    assert browser.get(PORTAL, "/private").text == "alice"  # the login's logout was asked, and not found
    redis_store.add(revoked_key(login_id), 60)  # its logout, as another host records it
    clock.now += 10
    browser.drop_access()
    assert browser.get(PORTAL, "/private").status_code == 401


# -- the bound per user --------------------------------------------------------------------------


def test_a_login_beyond_the_bound_ends_the_oldest_at_every_app_and_worker(shared_store, clock):
    first, second = Sites(shared_store(), LOGINS_PER_USER=2), Sites(shared_store(), LOGINS_PER_USER=2)
    oldest = first.browser()
    oldest.login()
    oldest.take_over()
    thief = second.browser()
    oldest.copy_to(thief, "app1")
    assert thief.get(APP1, "/private").text == "alice"  # the other worker's watch is started
    kept = []
    for _ in range(2):
        clock.now += 1
        kept.append(first.browser().login())
    assert [login.id for login in second.listed("alice")] == kept[::-1]
    assert refused_at_next_request(thief, APP1)
    assert oldest.get(APP1, "/private").status_code == 401
    oldest.drop_access()
    assert oldest.get(PORTAL, "/private").status_code == 401  # its refresh too
    assert len(first.records("alice")) == 2
    assert first.listed("bob") == []  # other users' logins are their own


def test_logged_out_logins_do_not_count_against_the_bound(store, clock):
    sites = Sites(store, LOGINS_PER_USER=2)
    first, second = sites.browser(), sites.browser()
    first.login()
    clock.now += 1
    second.login()
    second.post(PORTAL, "/logout")
    clock.now += 1
    sites.browser().login()
    assert first.get(PORTAL, "/private").text == "alice"
    assert len(sites.records("alice")) == 2


# -- ending logins -------------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["access", "refresh"])
def test_end_login_holds_at_the_next_request_at_every_worker(shared_store, clock, path):
    first, second = Sites(shared_store()), Sites(shared_store())
    victim, other = first.browser(), first.browser()
    login_id = victim.login()
    clock.now += 1
    other.login()
    thief = second.browser()
    victim.copy_to(thief)
    assert thief.get(PORTAL, "/private").text == "alice"
    with first.apps["portal"].app_context():
        first.tokens.end_login(login_id)
    if path == "refresh":
        thief.drop_access()
        assert thief.get(PORTAL, "/private").status_code == 401
    else:
        assert refused_at_next_request(thief, PORTAL)
    assert [login.id for login in second.listed("alice")] == [other.login_id]
    assert other.get(PORTAL, "/private").text == "alice"


def test_end_logins_keeps_the_one_named(shared_store, clock, caplog):
    first, second = Sites(shared_store()), Sites(shared_store())
    browsers = [first.browser() for _ in range(3)]
    for browser in browsers:
        clock.now += 1
        browser.login()
    thieves = [second.browser() for _ in browsers]
    for browser, thief in zip(browsers, thieves, strict=True):
        browser.copy_to(thief)
        assert thief.get(PORTAL, "/private").text == "alice"
    keep = browsers[1].login_id
    caplog.clear()
    with caplog.at_level(logging.INFO, "vok_token"), first.apps["portal"].app_context():
        assert first.tokens.end_logins("alice", keep=keep) == 2
    assert [record.getMessage() for record in caplog.records] == ["ended 2 logins of the user 'alice'"]
    assert refused_at_next_request(thieves[0], PORTAL) and refused_at_next_request(thieves[2], PORTAL)
    browsers[2].drop_access()
    assert browsers[2].get(PORTAL, "/private").status_code == 401
    assert thieves[1].get(PORTAL, "/private").text == "alice"
    assert [login.id for login in second.listed("alice")] == [keep]
    with second.apps["portal"].app_context():
        assert second.tokens.end_logins("alice") == 1
        assert second.tokens.end_logins("alice") == 0


@pytest.mark.parametrize("bad", ["", "short", "A" * 23, "A" * 21 + "\n", None, 7])
def test_a_malformed_login_id_is_a_value_error(store, bad):
    sites = Sites(store)
    with sites.apps["portal"].app_context():
        with pytest.raises(ValueError, match="login id"):
            sites.tokens.end_login(bad)
        if bad is not None:
            with pytest.raises(ValueError, match="login id"):
                sites.tokens.end_logins("alice", keep=bad)


@pytest.mark.parametrize(
    ("settings", "setting"),
    [({"STORE": None}, "VOK_TOKEN_STORE = None"), ({"LOGINS_PER_USER": 0}, "VOK_TOKEN_LOGINS_PER_USER = 0")],
)
def test_without_a_list_logins_and_end_logins_say_which_setting_to_change(settings, setting):
    sites = Sites(MemoryStore(), **settings)
    with sites.apps["portal"].app_context():
        for call in (lambda: sites.tokens.logins("alice"), lambda: sites.tokens.end_logins("alice")):
            with pytest.raises(RuntimeError, match=setting):
                call()


# -- lifetimes -----------------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["access", "refresh"])
def test_a_login_past_its_max_age_is_refused(store, clock, path):
    sites = Sites(store, LOGIN_MAX_AGE=3600)
    browser = sites.browser()
    browser.login()
    clock.now += 3599
    assert browser.get(PORTAL, "/private").text == "alice"
    clock.now += 1
    if path == "refresh":
        browser.drop_access()
    response = browser.get(PORTAL, "/private")
    assert response.status_code == 401
    assert {name for name, _, _ in set_cookies(response)} >= {ACCESS, REFRESH}  # they go
    assert sites.listed("alice") == []
    assert sites.records("alice") == {}


def test_a_login_idle_too_long_ends_at_its_next_renewal(shared_store, clock):
    settings = {"IDLE_TIMEOUT": 600, "ACCESS_TOKEN_LIFETIME": 300}
    first, second = Sites(shared_store(), **settings), Sites(shared_store(), **settings)
    browser = first.browser()
    browser.login()
    thief = second.browser()
    browser.copy_to(thief)
    assert thief.get(PORTAL, "/private").text == "alice"
    clock.now += 600
    browser.drop_access()
    assert browser.get(PORTAL, "/private").text == "alice"  # renewed at the limit
    clock.now += 601
    assert second.listed("alice") == []  # idle, as the list says
    browser.drop_access()
    assert browser.get(PORTAL, "/private").status_code == 401
    assert first.records("alice") == {}
    assert refused_at_next_request(thief, PORTAL)  # ended as by a logout


def test_an_idle_login_ends_though_the_store_cannot_remove_its_record(clock):
    class KeepsRecords(MemoryStore):
        def _delete_fields(self, key, fields):
            raise StoreError("connection refused")

    store = KeepsRecords()
    sites = Sites(store, IDLE_TIMEOUT=600, ACCESS_TOKEN_LIFETIME=300)
    browser = sites.browser()
    login_id = browser.login()
    clock.now += 601
    browser.drop_access()
    assert browser.get(PORTAL, "/private").status_code == 401
    assert store.contains(revoked_key(login_id))


@pytest.mark.parametrize("began", [None, "1800000000", 1.8e9, True, [T0]])
def test_a_token_without_a_whole_number_start_counts_as_absent(store, began):
    """Tokens signed with the app's key, of a login that began, but made by hand."""
    sites = Sites(store)
    portal = sites.apps["portal"]
    browser = sites.browser()
    login_id = browser.login()
    info = {"login_id": login_id} if began is None else {"login_id": login_id, "login_began": began}
    token_class = portal.extensions["vok_token"].token_class
    with portal.test_request_context():
        tokens = {
            ACCESS: token_class.generate_access_token("alice", Acl([]), {}, info),
            REFRESH: token_class.generate_refresh_token("alice", info),
        }
    for name, token in tokens.items():
        browser.client.set_cookie(name, token, domain="portal.example.org", origin_only=True)
    assert browser.get(PORTAL, "/private").status_code == 401


@pytest.mark.parametrize(("idle", "access"), [(600, 600), (600, 900), (60, 300)])
def test_an_idle_timeout_not_longer_than_the_access_token_stops_the_app(idle, access):
    with pytest.raises(
        TokenConfigError, match="Shorten VOK_TOKEN_ACCESS_TOKEN_LIFETIME, or lengthen VOK_TOKEN_IDLE_TIMEOUT"
    ):
        Sites(MemoryStore(), IDLE_TIMEOUT=idle, ACCESS_TOKEN_LIFETIME=access)


def test_the_list_lives_as_long_as_a_login_can(clock):
    """Each write sets the map's lifetime: the shorter of the max age and the refresh
    token's lifetime, whatever the idle timeout."""

    class Recording(MemoryStore):
        def __init__(self):
            super().__init__()
            self.ttls = []

        def _set_field(self, key, field, value, ttl):
            self.ttls.append(ttl)
            super()._set_field(key, field, value, ttl)

    for settings, ttl in [
        ({}, min(30 * 86400, FlaskToken.REFRESH_TOKEN_LIFETIME)),
        ({"IDLE_TIMEOUT": None}, min(30 * 86400, FlaskToken.REFRESH_TOKEN_LIFETIME)),
        ({"IDLE_TIMEOUT": 600, "ACCESS_TOKEN_LIFETIME": 300, "REFRESH_TOKEN_LIFETIME": 5000}, 5000),
        ({"IDLE_TIMEOUT": None, "LOGIN_MAX_AGE": None, "REFRESH_TOKEN_LIFETIME": 1000}, 1000),
        ({"IDLE_TIMEOUT": None, "LOGIN_MAX_AGE": None, "REFRESH_TOKEN_LIFETIME": 2**31 - 1}, 2**31 - 1),
    ]:
        store = Recording()
        Sites(store, **settings).browser().login()
        assert store.ttls == [ttl]


# -- what comes from outside ---------------------------------------------------------------------


GARBAGE = [
    "not json",
    "[]",
    "null",
    '{"user": "alice"}',
    '{"user": "alice", "began": "1800000000", "renewed": 1800000000, "agent": "", "address": "", "apps": []}',
    '{"user": "alice", "began": true, "renewed": 1800000000, "agent": "", "address": "", "apps": []}',
    '{"user": "alice", "began": 1e400, "renewed": 1800000000, "agent": "", "address": "", "apps": []}',
    '{"user": "alice", "began": 1800000000, "renewed": 1800000000, "agent": 7, "address": "", "apps": []}',
    '{"user": "alice", "began": 1800000000, "renewed": 1800000000, "agent": "", "address": "", "apps": [1]}',
    '{"user": "alice", "began": 1800000000, "renewed": -5, "agent": "", "address": "", "apps": []}',
    '{"user": "alice", "began": 99999999999999999999, "renewed": 1800000000, "agent": "", "address": "", "apps": []}',
    "[" * 4000,
]


@pytest.mark.parametrize("value", GARBAGE)
def test_garbage_in_the_list_is_skipped_and_removed(store, clock, value):
    sites = Sites(store)
    login_id = sites.browser().login()
    store.set_field(map_key("alice"), "G" * 22, value, 60)
    [login] = sites.listed("alice")
    assert login.id == login_id
    assert set(store.fields(map_key("alice"))) == {login_id}


def test_a_field_that_is_no_login_id_is_skipped_and_removed(store, clock):
    sites = Sites(store)
    login_id = sites.browser().login()
    good = store.fields(map_key("alice"))[login_id]
    for field in ("x", "A" * 23, "\x1b[2J" + "A" * 18):
        store.set_field(map_key("alice"), field, good, 60)
    assert [login.id for login in sites.listed("alice")] == [login_id]
    assert set(store.fields(map_key("alice"))) == {login_id}


def test_control_characters_in_a_stored_record_never_reach_the_caller(store, clock):
    sites = Sites(store)
    hostile = {
        "user": "alice",
        "began": T0,
        "renewed": T0,
        "agent": "\x1b]0;owned\x07Firefox\r\nX-Injected: 1\x00",
        "address": "\u202e1.2.3.4\x1b[2J",
        "apps": ["Mail\n", "\x9bA"],
    }
    store.set_field(map_key("alice"), "H" * 22, json.dumps(hostile), 60)
    [login] = sites.listed("alice")
    for text in (login.device, login.address, *login.apps, login.user_agent):
        assert text.isprintable()
    assert login.device == "]0;owned Firefox X-Injected: 1"


@pytest.mark.parametrize(
    ("user_agent", "label"),
    [
        (
            (
                "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/131.0.0.0 Mobile Safari/537.36"
            ),
            "Chrome Mobile 131 on Android 14",
        ),
        (
            (
                "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
                "like Gecko) Version/17.5 Mobile/15E148 Safari/604.1"
            ),
            "Mobile Safari 17 on iOS 17",
        ),
        ("curl/8.5.0", "curl 8"),
        ("Werkzeug/3.1.3", "Werkzeug/3.1.3"),  # unknown to the parser: the text itself
        ("", ""),
    ],
)
def test_the_device_label_names_the_browser_and_system(user_agent, label):
    assert device_label(user_agent) == label


HOSTILE_AGENTS = [
    ("a" * 200_000, "a" * 80),
    ("Firefox\r\nSet-Cookie: x=1", "Firefox Set-Cookie: x=1"),
    ("Fire\x00fox\x1b[31m", "Fire fox [31m"),
    ("\u202eFirefox \u00e9\u6f22\U0001f600", "Firefox \u00e9\u6f22\U0001f600"),
    ("\t \x7f", ""),
    ("Mozilla/5.0 " + "\u0301" * 500, "\u0301" * 80),
]


@pytest.mark.parametrize(("user_agent", "label"), HOSTILE_AGENTS)
def test_a_hostile_user_agent_gets_a_safe_label(store, clock, user_agent, label):
    assert device_label(user_agent) == label
    sites = Sites(store)
    login_id = sites.browser(user_agent=user_agent.encode().decode("latin-1")).login()
    device = sites.listed("alice")[0].device
    assert sites.listed("alice")[0].id == login_id
    assert device.isprintable() and len(device) <= 80


@pytest.mark.parametrize("address", ["a" * 5000, "1.2.3.4\r\nX: 1", "\x00"])
def test_a_hostile_address_is_kept_printable_and_short(store, clock, address):
    sites = Sites(store)
    sites.browser(address=address).login()
    [login] = sites.listed("alice")
    assert login.address.isprintable() and len(login.address) <= 64


@pytest.mark.parametrize("user_id", ["\u00e5lice \U0001f600", "\u202ealice", "a\x00b", "u" * 2000, "\ud800"])
def test_any_user_id_has_a_list_of_its_own(store, clock, user_id):
    sites = Sites(store)
    app = sites.apps["portal"]
    with app.test_request_context(headers={"User-Agent": FIREFOX}):
        response = sites.tokens.login(flask.Response(), user_id)
    login_id = next(value for name, value, _ in set_cookies(response) if name == MARKER)
    with app.app_context():
        [login] = sites.tokens.logins(user_id)
        assert (login.id, login.user_id) == (login_id, user_id)
        assert sites.tokens.logins(user_id + "x") == []
        assert sites.tokens.logins("u" * 100_000) == []  # the key is a hash: any length
        assert sites.tokens.end_logins(user_id) == 1


@pytest.mark.parametrize("user_id", ["", None, 7])
def test_a_user_id_that_is_no_text_is_a_value_error(store, user_id):
    sites = Sites(store)
    with sites.apps["portal"].app_context(), pytest.raises(ValueError, match="user_id"):
        sites.tokens.logins(user_id)


def test_a_record_is_written_with_every_member_and_read_back_whole():
    record = Record("alice", T0, T0 + 1, "Mozilla/5.0", "203.0.113.7", ["Portal", "Mail"])
    assert json.loads(record.encoded()) == dataclasses.asdict(record)
    assert Record.parse(record.encoded()) == record


def test_a_record_too_large_for_the_store_keeps_less():
    wide = "\U0001f600"  # twelve bytes of JSON escapes
    record = Record(wide * 512, T0, T0, wide * 80, wide * 64, [wide * 64] * 16)
    value = record.encoded()
    assert len(value.encode()) <= MAX_VALUE_BYTES
    assert Record.parse(value) == Record(wide * 64, T0, T0, wide * 80, wide * 64, [wide * 64])
    widest = Record(wide * 512, 2**53 - 1, 2**53 - 1, wide * 512, wide * 64, [wide * 64] * 16)
    assert Record.parse(widest.encoded()) == Record(
        wide * 64, 2**53 - 1, 2**53 - 1, wide * 128, wide * 64, [wide * 64]
    )


# -- a store that does not answer ----------------------------------------------------------------


class Failing(MemoryStore):
    """A memory store whose maps (or, with ``everything``, every operation) fail on demand."""

    def __init__(self):
        super().__init__()
        self.failing = False
        self.everything = False

    def _fail(self, always=False):
        if self.failing and (always or self.everything):
            raise StoreError("connection refused")

    def _set_field(self, *args):
        self._fail(True)
        return super()._set_field(*args)

    def _fields(self, *args):
        self._fail(True)
        return super()._fields(*args)

    def _delete_fields(self, *args):
        self._fail(True)
        return super()._delete_fields(*args)

    def _add(self, *args):
        self._fail()
        return super()._add(*args)

    def _contains(self, *args):
        self._fail()
        return super()._contains(*args)


def test_a_list_that_does_not_answer_raises_and_logins_go_on(clock):
    store = Failing()
    sites = Sites(store)
    browser = sites.browser()
    browser.login()
    store.failing = True
    with sites.apps["portal"].app_context():
        for call in (lambda: sites.tokens.logins("alice"), lambda: sites.tokens.end_logins("alice")):
            with pytest.raises(StoreError):
                call()
    # Logins, renewals and handoffs as before, with the list's errors logged.
    clock.now += RENEWAL_RECORDED_EVERY
    browser.drop_access()
    assert browser.get(PORTAL, "/private").text == "alice"
    assert sites.browser().login()
    store.failing = False
    assert len(sites.listed("alice")) == 1  # the one it recorded


def test_an_ending_the_store_did_not_record_raises(clock):
    store = Failing()
    sites = Sites(store)
    login_id = sites.browser().login()
    store.failing = store.everything = True
    with sites.apps["portal"].app_context(), pytest.raises(StoreError):
        sites.tokens.end_login(login_id)
    store.failing = store.everything = False
    assert [login.id for login in sites.listed("alice")] == [login_id]


def test_a_handoff_whose_record_cannot_be_read_raises(clock):
    store = Failing()
    sites = Sites(store)
    browser = sites.browser()
    browser.login()
    token = browser.get(PORTAL, "/handoff").text
    store.failing = True
    with pytest.raises(StoreError):
        browser.get(APP1, "/sso", query_string={"token": token})


@pytest.mark.parametrize("reads_maps", [False, True], ids=["no maps", "maps read only"])
def test_logins_lists_nothing_for_a_store_of_ones_own_without_maps(reads_maps):
    class Plain(Store):
        def __init__(self):
            self.keys = set()

        def _add(self, key, ttl):
            added = key not in self.keys
            self.keys.add(key)
            return added

        def _contains(self, key):
            return key in self.keys

        def _incr(self, key, ttl):
            raise AssertionError

        def _delete(self, key):
            self.keys.discard(key)

    class ReadOnlyMaps(Plain):
        def _fields(self, key):
            return {}

    sites = Sites(ReadOnlyMaps() if reads_maps else Plain())
    browser = sites.browser()
    browser.login()
    assert browser.get(PORTAL, "/private").text == "alice"
    with (
        sites.apps["portal"].app_context(),
        pytest.raises(RuntimeError, match="(Plain|ReadOnlyMaps), keeps no maps"),
    ):
        sites.tokens.logins("alice")


def test_a_login_that_reached_as_many_apps_as_are_kept_writes_a_renewal_once_an_interval(clock):
    class Counting(MemoryStore):
        writes = 0

        def _set_field(self, *args):
            type(self).writes += 1
            super()._set_field(*args)

    store = Counting()
    sites = Sites(store)
    login_id = sites.browser().login()
    full = {**json.loads(store.fields(map_key("alice"))[login_id]), "apps": [f"App {n}" for n in range(16)]}
    store.set_field(map_key("alice"), login_id, json.dumps(full), 600)
    Counting.writes = 0
    app = sites.apps["portal"]
    for _ in range(3):  # Portal is not among the 16, and there is no room for it
        clock.now += 1
        with app.test_request_context():
            assert app.extensions["vok_token"].registry.renew("alice", login_id, T0, "Portal", "192.0.2.1")
    assert Counting.writes == 0
    assert sites.listed("alice")[0].apps == tuple(full["apps"])


class Clocked(MemoryStore):
    """A memory store whose maps expire by the test's clock, as a server's would while the
    login sits unused."""

    def __init__(self, clock):
        super().__init__()
        self.clock = clock
        self.expiry = {}

    def _set_field(self, key, field, value, ttl):
        self.expiry[key] = self.clock.now + ttl
        super()._set_field(key, field, value, ttl)

    def _fields(self, key):
        if self.clock.now >= self.expiry.get(key, float("inf")):
            super()._delete_fields(key, list(map(str.encode, super()._fields(key))))
        return super()._fields(key)


def test_an_idle_login_whose_list_expired_is_not_renewed(clock):
    """The list outlives the refresh tokens it lists: a refresh after the idle timeout finds
    the record, not an empty list it would take for one the store lost."""
    store = Clocked(clock)
    sites = Sites(store, IDLE_TIMEOUT=600, ACCESS_TOKEN_LIFETIME=300)
    browser, thief = sites.browser(), sites.browser()
    browser.login()
    browser.copy_to(thief)
    clock.now += 600 + RENEWAL_RECORDED_EVERY + 1
    thief.drop_access()
    assert thief.get(PORTAL, "/private").status_code == 401
    assert sites.listed("alice") == []


def test_a_login_whose_record_escapes_to_more_than_the_store_keeps_goes_on(store, clock):
    """A user id a user chose, and a User-Agent and address the client sends, each within
    its length but escaped six or twelve bytes a character."""
    sites = Sites(store)
    user_id = "\U00020000" * 64
    browser = sites.browser(user_agent="\u00e9" * 600, address="\u00e9" * 100)
    assert browser.post(PORTAL, "/login", data={"user": user_id}).status_code == 200
    [login] = sites.listed(user_id)
    assert login.user_agent.startswith("\u00e9" * 64)
    assert (login.apps, login.address) == (("Portal",), "\u00e9" * 64)


def test_without_header_cookies_the_current_login_is_the_tokens_own(store, clock):
    """An app without header cookies has no marker: "log out everywhere else" keeps the
    login of the request's tokens."""
    app = make_site("portal", store, HEADER_COOKIES=False)
    tokens = app.extensions["vok_token"].manager

    @app.post("/end-others")
    @login_required(api=True)
    def end_others():
        current = tokens.current_login_id()
        return {"current": current, "ended": tokens.end_logins(current_user.id, keep=current)}

    laptop, phone = app.test_client(), app.test_client()
    for client in (laptop, phone):
        assert client.post("/login", data={"user": "alice"}).status_code == 200
        clock.now += 1
    with app.app_context():
        newest = tokens.logins("alice")[0]
    assert phone.post("/end-others").json == {"current": newest.id, "ended": 1}
    assert phone.get("/private").text == "alice"
    assert laptop.get("/private").status_code == 401
    with app.test_request_context():
        assert tokens.current_login_id() is None


def test_confirming_a_login_the_store_lost_lists_it_again(store, clock):
    """The password given again for a login the list lost (a store flushed, or one that did
    not answer at login): the login goes on, fresh and listed, as at a renewal."""
    sites = Sites(store)
    portal = sites.apps["portal"]

    @portal.post("/reauth")
    @login_required(api=True)
    def reauth():
        return sites.tokens.confirm_login(flask.Response("confirmed"))

    browser = sites.browser()
    login_id = browser.login()
    store.delete_fields(map_key("alice"), [login_id])
    clock.now += 10
    assert browser.post(PORTAL, "/reauth").text == "confirmed"
    [login] = sites.listed("alice")
    assert (login.id, login.began.timestamp(), login.apps) == (login_id, T0, ("Portal",))
    assert browser.get(PORTAL, "/private").text == "alice"


def test_confirming_a_login_idle_too_long_ends_it(store, clock):
    sites = Sites(store, IDLE_TIMEOUT=600, ACCESS_TOKEN_LIFETIME=300)
    portal = sites.apps["portal"]

    @portal.post("/reauth")
    @login_required(api=True)
    def reauth():
        try:
            return sites.tokens.confirm_login(flask.Response("confirmed"))
        except LoginEnded:
            return "ended", 401

    browser = sites.browser()
    browser.login()
    clock.now += 601  # the access token, on the real clock, still good
    assert browser.post(PORTAL, "/reauth").text == "ended"
    assert sites.listed("alice") == []
    assert refused_at_next_request(browser, PORTAL)


def test_a_refresh_racing_end_logins_neither_lists_nor_keeps_the_login(clock):
    """end_logins runs between a refresh's check of the logouts and its renewal, which finds
    no record and writes it again: the list still leaves it out, and the access token that
    refresh gave is refused at the next request."""

    class Racing(MemoryStore):
        race = None

        def _fields(self, key):
            race, self.race = self.race, None
            if race is not None:
                race()
            return super()._fields(key)

    store = Racing()
    sites = Sites(store)
    browser = sites.browser()
    browser.login()
    clock.now += RENEWAL_RECORDED_EVERY
    browser.drop_access()
    store.race = lambda: sites.tokens.end_logins("alice")
    assert browser.get(PORTAL, "/private").text == "alice"  # the request in flight
    assert store.race is None
    assert len(sites.records("alice")) == 1  # written again by the renewal
    assert sites.listed("alice") == []
    assert sites.records("alice") == {}
    assert browser.get(PORTAL, "/private").status_code == 401
