"""LoginThrottle: login attempts counted in the app's store, refused with a 429 at once.

Real Flask apps on real stores: this process's memory, an SQLite file and a redis-server on a
loopback port (tests/redis_server.py). The clock of the throttle is moved by hand, so windows
pass without waiting; no test waits, and none measures a time. Attackers here guess from one
address, spray one name from many, send hostile names (huge, NUL, lone surrogates, many at
once) and addresses (IPv6 networks, none at all, text that is no address), and bring the
store down.
"""

import contextlib
import json
import logging
import math
import re
import sqlite3
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta

import flask
import pytest
import redis
from redis_server import FakeRedis, always, closed_port_url, like_redis
from support.helpers import sleeps
from support.model import KEY
from vok_engine import Acl

import vok_token.flask.throttle as throttle_module
from vok_token.flask import LoginThrottle, TokenManager, TooManyAttempts
from vok_token.flask.throttle import client_address
from vok_token.store import MemoryStore, RedisStore, SQLiteStore, StoreError

PASSWORDS = {"alice": "correct horse battery staple", "bob": "hunter2 hunter2"}
WINDOW = 60


class Clock:
    """The throttle's clock, moved on by hand."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def left(self, window=WINDOW):
        """The whole seconds until the window that holds now ends."""
        return math.ceil(window - self.now % window)


@pytest.fixture
def clock(monkeypatch):
    # From a window's start: the stores' entries, which expire by the real clock, outlive
    # any test within its window.
    clock = Clock(time.time() // WINDOW * WINDOW)
    monkeypatch.setattr(throttle_module, "time", clock)
    return clock


@pytest.fixture(autouse=True)
def fresh_log():
    """Each test starts as a new process would: no log line of the throttle given yet."""
    throttles = (*throttle_module.REFUSED.values(), throttle_module.STORE_FAILED, throttle_module.NO_ADDRESS)
    for throttle in throttles:
        throttle.reset()
    yield
    for throttle in throttles:
        throttle.reset()


@pytest.fixture(params=["memory", "sqlite", "redis"])
def store(request, tmp_path):
    if request.param == "memory":
        yield MemoryStore()
    elif request.param == "sqlite":
        with SQLiteStore(tmp_path / "throttle.db") as store:
            yield store
    else:
        url = request.getfixturevalue("redis_server").url
        with redis.Redis.from_url(url) as client:
            client.flushdb()
        with RedisStore(url) as store:
            yield store


class Site:
    """A Flask app whose login view checks passwords behind ``throttle``, and the password
    checks it made."""

    def __init__(self, throttle, store=None):
        self.throttle = throttle
        self.checked = []
        self.app = app = flask.Flask("throttle_tests")
        app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=store)
        tokens = TokenManager(app)
        tokens.user_loader(lambda user_id, token_info: (Acl([]), {}))

        @app.post("/login")
        def login():
            name = flask.request.form.get("user", "")
            throttle.check(name)
            self.checked.append(name)
            if PASSWORDS.get(name) != flask.request.form.get("password", ""):
                return "Wrong user name or password.", 401
            throttle.succeeded(name)
            return tokens.login(flask.Response("in"), name)

    def login(self, name, password="wrong", address="192.0.2.1", **kwargs):
        client = self.app.test_client()
        environ = kwargs.pop("environ_base", {"REMOTE_ADDR": address})
        return client.post(
            "/login", data={"user": name, "password": password}, environ_base=environ, **kwargs
        )

    def check(self, name, address="192.0.2.1"):
        """The throttle's check in a request of the app from ``address``: the refusal's kind
        of limit, or None."""
        with self.app.test_request_context("/login", method="POST", environ_base={"REMOTE_ADDR": address}):
            try:
                self.throttle.check(name)
            except TooManyAttempts as refused:
                return refused.limit
            return None


def log_lines(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == "vok_token" and r.levelno == level]


# -- the limits --------------------------------------------------------------------------------------


def test_a_guesser_gets_the_limit_then_a_429_at_once_with_retry_after(store, clock):
    site = Site(LoginThrottle(limit=3, window=WINDOW), store)
    with sleeps() as slept:
        statuses = [site.login("alice").status_code for _ in range(50)]
        refused = site.login("alice", PASSWORDS["alice"])  # the right password, too late
    assert slept == []  # refused at once: nothing waits inside a request
    assert statuses == [401] * 3 + [429] * 47 and refused.status_code == 429
    assert site.checked == ["alice"] * 3  # no password checked beyond the limit
    assert refused.headers["Retry-After"] == str(clock.left())
    assert site.login("bob", PASSWORDS["bob"]).status_code == 200  # another name goes on
    clock.now += clock.left()  # the next window
    assert site.login("alice", PASSWORDS["alice"]).status_code == 200


@pytest.mark.parametrize(
    ("attempts", "refused_at", "limit"),
    [
        # (name, address) of each attempt; the attempt refused first, and by which limit
        ([("alice", "192.0.2.1")] * 9, 4, "pair"),
        ([(f"user{n}", "192.0.2.1") for n in range(30)], 13, "address"),
        ([("alice", f"198.51.100.{n}") for n in range(30)], 7, "name"),
        (
            [("Alice", "192.0.2.1"), ("ALICE", "192.0.2.1"), ("alice", "192.0.2.1"), ("aLiCe", "192.0.2.1")],
            4,
            "pair",
        ),
        ([("alice", f"2001:db8:1:2:{n:x}::1") for n in range(9)], 4, "pair"),  # one /64: one client
        ([("alice", f"::ffff:192.0.2.{n % 2 + 1}") for n in range(9)], 7, "pair"),  # mapped IPv4: two clients
    ],
    ids=["pair", "address", "name", "case", "ipv6-network", "ipv4-mapped"],
)
def test_each_limit_refuses_the_first_attempt_beyond_it(clock, attempts, refused_at, limit):
    site = Site(LoginThrottle(limit=3, window=WINDOW, address_limit=12, name_limit=6), MemoryStore())
    results = [site.check(name, address) for name, address in attempts]
    assert results.index(limit) + 1 == refused_at
    assert results[: refused_at - 1] == [None] * (refused_at - 1)


def test_a_success_starts_the_names_count_at_that_address_afresh(store, clock):
    site = Site(LoginThrottle(limit=3, window=WINDOW), store)
    for _ in range(2):
        assert site.login("alice").status_code == 401
    assert site.login("alice", PASSWORDS["alice"]).status_code == 200
    assert [site.login("alice").status_code for _ in range(4)] == [401, 401, 401, 429]
    # A reset from a mailed link proves her as a right password does: the refusal ends.
    with site.app.test_request_context("/reset", environ_base={"REMOTE_ADDR": "192.0.2.1"}):
        site.throttle.succeeded("alice")
    assert site.login("alice", PASSWORDS["alice"]).status_code == 200


def test_two_scopes_count_apart(clock):
    store = MemoryStore()
    logins, resets = LoginThrottle(limit=1, store=store), LoginThrottle(limit=1, store=store, scope="reset")
    site = Site(logins, store)
    assert site.check("alice") is None and site.check("alice") == "pair"
    site.throttle = resets
    assert site.check("alice") is None and site.check("alice") == "pair"


@pytest.mark.parametrize("offset", [0.0, 0.25, 30.5, 59.0, 59.999])
def test_retry_after_is_the_whole_seconds_until_the_window_ends(clock, offset):
    clock.now = 1_800_000_000 - 1_800_000_000 % WINDOW + offset  # a window's start, and more
    site = Site(LoginThrottle(limit=1, window=WINDOW), MemoryStore())
    site.login("alice")
    retry_after = site.login("alice").headers["Retry-After"]
    assert retry_after.isdecimal() and int(retry_after) == max(1, math.ceil(WINDOW - offset)) >= 1


def test_a_burst_at_once_gets_no_more_password_checks_than_the_limit(store, clock):
    site = Site(LoginThrottle(limit=3, window=WINDOW), store)
    start = threading.Barrier(16)

    def guess(number):
        start.wait(timeout=30)
        return site.login("alice", f"guess {number}").status_code

    with ThreadPoolExecutor(16) as pool:
        statuses = sorted(pool.map(guess, range(16)))
    assert statuses == [401] * 3 + [429] * 13 and len(site.checked) == 3


# -- a spray at one name never keeps the owner out ----------------------------------------------------


def test_the_owner_logs_in_from_her_own_address_while_a_spray_floods_her_name(store, clock):
    site = Site(LoginThrottle(limit=3, window=WINDOW), store)
    home, office = "192.0.2.7", "2001:db8:7:7::1"
    for address in (home, office):  # she logged in from both before
        assert site.login("alice", PASSWORDS["alice"], address).status_code == 200
    with sleeps() as slept:
        for round_ in range(3):  # the spray goes on across windows
            sprayed = [
                site.login("alice", address=f"10.{round_}.{n // 200}.{n % 200}").status_code
                for n in range(300)
            ]
            assert sprayed.count(401) <= 6 and sprayed[-1] == 429  # 6 new addresses a window
            assert site.login("alice", PASSWORDS["alice"], home).status_code == 200
            # Her phone picks a new address in the office's /64: still her network.
            assert site.login("alice", PASSWORDS["alice"], "2001:db8:7:7:abcd::99").status_code == 200
            clock.now += clock.left()
    assert slept == []
    # From an address she never used, she waits with the sprayers until the window ends.
    site.login("alice", address="10.9.9.9")  # the spray fills the new window
    for n in range(10):
        site.login("alice", address=f"10.9.8.{n}")
    refused = site.login("alice", PASSWORDS["alice"], "203.0.113.5")
    assert refused.status_code == 429 and refused.headers["Retry-After"] == str(clock.left())


def test_guesses_from_her_own_address_are_still_limited(clock):
    site = Site(LoginThrottle(limit=3, window=WINDOW), MemoryStore())
    assert site.login("alice", PASSWORDS["alice"]).status_code == 200
    assert [site.login("alice").status_code for _ in range(4)] == [401, 401, 401, 429]


# -- the answer ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("headers", "json_answer"),
    [
        ({"Accept": "application/json"}, True),
        ({"Accept": "text/html"}, False),
        ({}, False),
        ({"Accept": "text/html;q=0.5, application/json"}, True),
        ({"Accept": "*/*"}, False),
    ],
)
def test_the_refusal_is_json_where_json_is_asked_and_html_otherwise(clock, headers, json_answer):
    site = Site(LoginThrottle(limit=1, window=300), MemoryStore())
    site.login("alice")
    refused = site.login("alice", headers=headers)
    assert refused.status_code == 429 and int(refused.headers["Retry-After"]) >= 1
    if json_answer:
        assert refused.mimetype == "application/json"
        body = json.loads(refused.text)
        assert body["error"] == "too_many_requests" and body["message"].startswith(
            "Too many attempts. Try again in "
        )
    else:
        assert refused.mimetype == "text/html" and "<h1>Too Many Requests</h1>" in refused.text


def test_the_refusal_repeats_nothing_it_was_sent(clock):
    site = Site(LoginThrottle(limit=1, window=300), MemoryStore())
    name = "<script>alert(1)</script>\r\nSet-Cookie: x=1"
    site.login(name)
    refused = site.login(name)
    assert refused.status_code == 429 and "script" not in refused.text and "x=1" not in str(refused.headers)


# -- hostile names and addresses ------------------------------------------------------------------


HOSTILE_NAMES = ["", "\x00", "alice\x00bob", "\udc80\ud800", "x" * 400_000, "ǅ" * 1000, "\u0130"]


@pytest.mark.parametrize(
    "name", HOSTILE_NAMES, ids=["empty", "nul", "nul-inside", "surrogates", "huge", "titlecase", "dotted-i"]
)
def test_any_name_is_counted_under_a_key_of_one_size(tmp_path, clock, name):
    with SQLiteStore(tmp_path / "throttle.db") as store:
        site = Site(LoginThrottle(limit=2, window=WINDOW), store)
        assert [site.check(name) for _ in range(3)] == [None, None, "pair"]
    with contextlib.closing(sqlite3.connect(tmp_path / "throttle.db")) as connection:
        keys = [key for (key,) in connection.execute("SELECT key FROM vok_token_store")]
    assert len(keys) == 4 and all(key.startswith(b"throttle:login:") and len(key) < 80 for key in keys)
    assert all(key.isascii() and b"\x00" not in key for key in keys)


def test_names_that_differ_only_past_a_nul_count_apart(clock):
    site = Site(LoginThrottle(limit=1, window=WINDOW), MemoryStore())
    # ("a\0b", "c") and ("a", "b\0c") must not share a key of name and address.
    assert site.check("a\x00b", "c") is None and site.check("a", "b\x00c") is None


def test_hostile_names_through_a_form_get_401_or_429_never_500(clock):
    site = Site(LoginThrottle(limit=2, window=WINDOW), MemoryStore())
    client = site.app.test_client()
    bodies = [b"user=%00%ff%fe&password=x", b"user=" + b"%ed%b2%80" * 1000, b"user=" + b"x" * 400_000]
    for body in bodies:
        statuses = [
            client.post("/login", data=body, content_type="application/x-www-form-urlencoded").status_code
            for _ in range(3)
        ]
        assert statuses == [401, 401, 429]


def test_many_names_from_one_address_leave_a_bounded_number_of_keys(tmp_path, clock):
    with SQLiteStore(tmp_path / "throttle.db") as store:
        site = Site(LoginThrottle(limit=3, window=WINDOW, address_limit=12), store)
        results = [site.check(f"user{n}") for n in range(1000)]
    assert results.count(None) == 12 and set(results[12:]) == {"address"}
    with contextlib.closing(sqlite3.connect(tmp_path / "throttle.db")) as connection:
        (count,) = connection.execute("SELECT count(*) FROM vok_token_store").fetchone()
    assert count == 1 + 2 * 12  # the address; a name-and-address and a name key per name that passed


def test_an_attempt_without_a_client_address_counts_as_one_client_with_a_warning(clock, caplog):
    site = Site(LoginThrottle(limit=2, window=WINDOW), MemoryStore())

    def without_address(app):
        def serve(environ, start_response):
            environ.pop("REMOTE_ADDR", None)
            return app(environ, start_response)

        return serve

    site.app.wsgi_app = without_address(site.app.wsgi_app)
    statuses = [site.login("alice", environ_base={}).status_code for _ in range(3)]
    assert statuses == [401, 401, 429]
    warnings = [line for line in log_lines(caplog) if "without a client address" in line]
    assert len(warnings) == 1 and "ProxyFix" in warnings[0]


@pytest.mark.parametrize(
    ("remote_addr", "counted_as"),
    [
        ("192.0.2.1", "192.0.2.1"),
        ("2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"),
        ("2001:DB8:1:2::", "2001:db8:1:2::/64"),
        ("::ffff:192.0.2.1", "192.0.2.1"),
        ("fe80::1%eth0", "fe80::/64"),
        ("not an address\r\n", "not an address\r\n"),
        (None, ""),
        ("", ""),
    ],
)
def test_the_client_address_as_counted(remote_addr, counted_as):
    assert client_address(remote_addr) == counted_as


# -- the store ---------------------------------------------------------------------------------------


class Answering(MemoryStore):
    """A store that counts in memory, but whose answers to ``contains`` or ``incr`` are
    failures or answers of the wrong kind."""

    def __init__(self, contains=False, incr=None):
        super().__init__()
        self.answers = {"contains": contains, "incr": incr}

    def _answer(self, question, key, *args):
        answer = self.answers[question]
        if isinstance(answer, Exception):
            raise answer
        return getattr(super(), f"_{question}")(key, *args) if answer is None else answer

    def _contains(self, key):
        return self._answer("contains", key)

    def _incr(self, key, ttl):
        return self._answer("incr", key, ttl)


def unanswering_store(kind, stack):
    answers = {
        "failing": {"contains": StoreError("disk I/O error")},
        "failing count": {"incr": StoreError("disk I/O error")},
        "count as text": {"incr": "1"},
        "count zero": {"incr": 0},
        "count as bool": {"incr": True},
        "contains as text": {"contains": "no"},
    }
    if kind in answers:
        return Answering(**answers[kind])
    if kind == "closed port":
        return stack.enter_context(RedisStore(closed_port_url(), timeout=0.2))
    reply = {
        "garbage": always(b"$-7\r\n\x00\xff"),
        "silent": always(FakeRedis.SILENT),
        "wrong type": like_redis(EXISTS=b":0\r\n", EXEC=b"*2\r\n+OK\r\n+many\r\n"),
    }[kind]
    server = stack.enter_context(FakeRedis(reply))
    return stack.enter_context(RedisStore(server.url, timeout=0.2))


UNANSWERING = [
    "failing",
    "failing count",
    "count as text",
    "count zero",
    "count as bool",
    "contains as text",
    "closed port",
    "garbage",
    "silent",
    "wrong type",
]


@pytest.mark.parametrize("kind", UNANSWERING)
def test_a_store_that_does_not_answer_refuses_logins_with_a_503_and_checks_no_password(clock, caplog, kind):
    with contextlib.ExitStack() as stack:
        site = Site(
            LoginThrottle(limit=3, window=WINDOW, store=unanswering_store(kind, stack)), MemoryStore()
        )
        answers = [
            site.login("alice", PASSWORDS["alice"], headers={"Accept": accept})
            for accept in ("text/html", "application/json")
        ]
    assert [answer.status_code for answer in answers] == [503, 503] and site.checked == []
    assert "Logins are not possible right now" in answers[0].text
    assert json.loads(answers[1].text)["error"] == "service_unavailable"
    errors = log_lines(caplog, logging.ERROR)
    assert len(errors) == 1 and "the store of the login throttle did not answer" in errors[0]
    assert "login attempts refused (503) until it answers" in errors[0]


def test_a_store_that_fails_after_the_password_lets_the_login_go_on(clock, caplog):
    class FailsAfterCounting(MemoryStore):
        def _put(self, key, ttl):
            raise StoreError("read-only replica")

    site = Site(LoginThrottle(limit=3, window=WINDOW, store=FailsAfterCounting()), MemoryStore())
    assert site.login("alice", PASSWORDS["alice"]).status_code == 200
    (error,) = log_lines(caplog, logging.ERROR)
    assert "'read-only replica'; a login from a known address not recorded" in error


def test_the_apps_store_is_used_and_an_app_without_one_is_told_what_to_do(tmp_path, clock):
    with SQLiteStore(tmp_path / "throttle.db") as store:
        Site(LoginThrottle(limit=1), store).login("alice")
    with contextlib.closing(sqlite3.connect(tmp_path / "throttle.db")) as connection:
        keys = [key for (key,) in connection.execute("SELECT key FROM vok_token_store")]
    assert len(keys) == 3 and all(key.startswith(b"throttle:login:") for key in keys)
    without_store = Site(LoginThrottle(limit=1), None)
    with pytest.raises(
        RuntimeError, match=r"has no store \(VOK_TOKEN_STORE = None\).*LoginThrottle\(store=\.\.\.\)"
    ):
        without_store.check("alice")
    app = flask.Flask("no_manager")
    with (
        app.test_request_context(),
        pytest.raises(RuntimeError, match=r"No TokenManager serves the app 'no_manager'"),
    ):
        LoginThrottle().check("alice")
    with app.test_request_context():
        assert LoginThrottle(store=MemoryStore()).check("alice") is None  # a store given: no manager needed


def test_refusals_are_logged_once_a_minute_per_limit_with_a_count(clock, caplog):
    site = Site(LoginThrottle(limit=1, window=WINDOW), MemoryStore())
    for _ in range(5):
        site.login("alice\r\nforged line")
    throttle_module.REFUSED["pair"]._last = time.monotonic() - 61  # a minute later
    site.login("alice\r\nforged line")
    lines = log_lines(caplog)
    assert len(lines) == 2 and "\n" not in "".join(lines)
    assert "attempts refused (429) for" in lines[0] and "'alice\\r\\nforged line'" in lines[0]
    assert "(3 more refusals of this kind since the last report)" in lines[1]


# -- the store's space -----------------------------------------------------------------------------


def test_every_key_takes_the_same_space_in_redis_whatever_was_typed(redis_server, clock):
    with redis.Redis.from_url(redis_server.url) as client:
        client.flushdb()
        with RedisStore(redis_server.url) as store:
            site = Site(LoginThrottle(limit=3, window=WINDOW), store)
            for name, address in (("a", "192.0.2.1"), ("x" * 400_000, "2001:db8::1")):
                site.login(name, PASSWORDS.get(name, "wrong"), address)
            site.login("alice", PASSWORDS["alice"], "192.0.2.2")  # a known address
            usage = {
                key: client.memory_usage(key, samples=0)
                for key in client.scan_iter(match=b"vok_token:throttle:*")
            }
    # Per wrong guess an address, a name-and-address and a name key; alice's login leaves a
    # known key in place of her name-and-address key.
    assert len(usage) == 9
    # The figure of the guide's "Throttling logins" page (redis-server 7.0).
    assert max(usage.values()) <= 128 and len({len(key) for key in usage}) <= 4


def test_a_key_takes_under_200_bytes_of_an_sqlite_file(tmp_path, clock):
    """2,000 attempts from as many addresses, half of them logins: the file grows by less
    than 200 bytes a key (the guide's figure, 171, is of 20,000)."""
    path = tmp_path / "throttle.db"

    def file_size():
        with contextlib.closing(sqlite3.connect(path)) as connection:
            connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            (pages,) = connection.execute("PRAGMA page_count").fetchone()
            (page_size,) = connection.execute("PRAGMA page_size").fetchone()
            (keys,) = connection.execute("SELECT count(*) FROM vok_token_store").fetchone()
        return pages * page_size, keys

    with SQLiteStore(path) as store:
        throttle = LoginThrottle(limit=5, window=WINDOW, store=store)
        app = flask.Flask("throttle_space")
        empty, _ = file_size()
        for n in range(2000):
            with app.test_request_context(environ_base={"REMOTE_ADDR": f"10.0.{n // 250}.{n % 250}"}):
                throttle.check(f"user{n}")
                if n % 2:
                    throttle.succeeded(f"user{n}")
        size, keys = file_size()
    assert keys == 3 * 2000 and (size - empty) / keys < 200


# -- the arguments -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"limit": 0}, ValueError, "limit must be a whole number of at least 1, not 0"),
        ({"limit": True}, ValueError, "limit must be a whole number"),
        ({"limit": "5"}, ValueError, "not '5'"),
        ({"name_limit": -1}, ValueError, "name_limit must be"),
        ({"address_limit": 2.5}, ValueError, "address_limit must be"),
        ({"window": 0}, ValueError, "window must be a whole number of seconds from 1"),
        ({"window": 2**40}, ValueError, "window must be"),
        ({"window": timedelta(milliseconds=1500)}, ValueError, "or a timedelta"),
        ({"remember": float("nan")}, ValueError, "remember must be"),
        ({"scope": "Login!"}, ValueError, "scope must be 1 to 32 lowercase letters"),
        ({"scope": "x" * 33}, ValueError, "scope must be"),
        ({"store": "redis://localhost"}, TypeError, "store must be a vok_token.store.Store or None, not str"),
    ],
)
def test_wrong_arguments_are_refused_with_what_to_give(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        LoginThrottle(**arguments)


def test_the_defaults_and_a_timedelta():
    throttle = LoginThrottle(limit=4, window=timedelta(minutes=5))
    assert (throttle.window, throttle.address_limit, throttle.name_limit) == (300, 16, 8)
    assert throttle.remember == 30 * 24 * 3600
