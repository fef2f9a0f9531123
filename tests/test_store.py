"""The stores: one contract, held by the in-process, SQLite and Redis backends alike.

Redis is a real redis-server started on a free loopback port for the session; its hostile
stand-ins (garbage, silence, a closed port) are in tests/redis_server.py. Several tests race
threads or processes on one key: exactly one add wins, and counts add up with no number given
twice. Nothing here asserts a timing; expiry is checked only as "gone after its ttl".
"""

import contextlib
import multiprocessing
import os
import queue
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import warnings
from concurrent.futures import ThreadPoolExecutor

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry
from redis_server import FakeRedis, always, closed_port_url, like_redis
from support.helpers import within

import vok_token.store.sqlite as sqlite_store
from vok_token.store import (
    MAX_KEY_BYTES,
    MAX_TTL,
    MAX_VALUE_BYTES,
    MemoryStore,
    RedisStore,
    SQLiteStore,
    StoreError,
    store_from_url,
)

BACKENDS = ["memory", "sqlite", "redis"]
SHARED_BACKENDS = ["sqlite", "redis"]
SHORT = 0.2  # seconds: the ttl of entries a test waits out
PROCESSES = 4


@pytest.fixture
def open_store(request, tmp_path):
    """open_store(backend) -> a new store of that backend; each is closed after the test.
    Those of one test on a shared backend share their entries (one file, one prefix)."""
    stores = []
    prefix = f"test-{uuid.uuid4().hex}:"

    def open_one(backend, **options):
        if backend == "memory":
            store = MemoryStore()
        elif backend == "sqlite":
            store = SQLiteStore(tmp_path / "store.db", **options)
        else:
            store = RedisStore(request.getfixturevalue("redis_server").url, prefix, **options)
        stores.append(store)
        return store

    yield open_one
    for store in stores:
        store.close()


@pytest.fixture(params=BACKENDS)
def store(request, open_store):
    return open_store(request.param)


def test_add_records_a_key_once_until_it_is_deleted(store):
    assert not store.contains("nonce")
    assert store.add("nonce", 60) is True
    assert store.add("nonce", 60) is False
    assert store.contains("nonce") is True
    assert not store.contains("other")
    store.delete("nonce")
    store.delete("nonce")  # absent: nothing happens
    assert not store.contains("nonce")
    assert store.add("nonce", 60) is True


def test_incr_counts_from_one_and_a_delete_starts_it_again(store):
    assert [store.incr("tries", 60) for _ in range(3)] == [1, 2, 3]
    assert store.incr("other tries", 60) == 1
    store.delete("tries")
    assert store.incr("tries", 60) == 1


def test_add_and_incr_count_one_entry(store):
    assert store.add("shared", 60)
    assert store.incr("shared", 60) == 2
    assert store.incr("counted", 60) == 1
    assert store.add("counted", 60) is False
    assert store.contains("counted")


def test_entries_are_gone_after_their_ttl(store):
    store.add("short", SHORT)
    store.incr("short count", SHORT)
    store.add("long", 60)
    time.sleep(2 * SHORT)
    assert not store.contains("short")
    assert store.add("short", 60) is True
    assert store.incr("short count", 60) == 1
    assert store.contains("long")


def test_counting_does_not_move_the_expiry_time(store):
    assert store.incr("window", SHORT) == 1
    assert store.incr("window", 60) == 2  # a later call's ttl does not extend the window
    time.sleep(2 * SHORT)
    assert store.incr("window", 60) == 1


# Keys that a store holding C strings, lines, case-folded or normalised text, or patterns would
# merge: each must be an entry of its own.
HOSTILE_KEYS = [
    "a",
    "A",
    "a\x00",
    "a\x00b",
    "\x00",
    "a\nb",
    "a\r\nb",
    "a\nSET x 1\r\n",
    "a ",
    " a",
    "a*",
    "a?",
    "[a]",
    "a%",
    "a_",
    "a'",
    "'; DROP TABLE vok_token_store; --",
    "\u00e9",  # é, composed
    "e\u0301",  # é, decomposed
    "\u2028",
    "\U0001f600",
    "\ufeffa",
    "x" * MAX_KEY_BYTES,
    "\u00e9" * (MAX_KEY_BYTES // 2),  # the longest key: 2 bytes a character
]


def test_keys_that_differ_in_any_way_are_different_entries(store):
    for key in HOSTILE_KEYS:
        assert store.add(key, 60) is True, repr(key)
    for key in HOSTILE_KEYS:
        assert store.contains(key), repr(key)
        assert store.incr(key, 60) == 2, repr(key)
    store.delete("a\x00b")
    assert not store.contains("a\x00b")
    assert store.contains("a\x00") and store.contains("a")


@pytest.mark.parametrize(
    ("key", "ttl", "error", "message"),
    [
        ("", 60, ValueError, "empty"),
        ("\ud800", 60, ValueError, "surrogate"),
        ("a\udcffb", 60, ValueError, "surrogate"),
        ("x" * (MAX_KEY_BYTES + 1), 60, ValueError, "at most 1024 bytes"),
        ("\u00e9" * (MAX_KEY_BYTES // 2 + 1), 60, ValueError, "at most 1024 bytes"),
        (b"key", 60, TypeError, "text, not bytes"),
        (None, 60, TypeError, "text, not NoneType"),
        ("key", 0, ValueError, "above 0"),
        ("key", -1.5, ValueError, "above 0"),
        ("key", float("nan"), ValueError, "above 0"),
        ("key", float("inf"), ValueError, "above 0"),
        ("key", -float("inf"), ValueError, "above 0"),
        ("key", 2 * MAX_TTL, ValueError, "at most"),
        pytest.param("key", 10**400, ValueError, "not a larger number", id="10**400"),
        pytest.param("key", 10**5000, ValueError, "not a larger number", id="10**5000"),
        ("key", "60", TypeError, "not str"),
        ("key", None, TypeError, "not NoneType"),
        ("key", True, TypeError, "not bool"),
    ],
)
def test_keys_and_ttls_are_checked_before_the_store_is_asked(key, ttl, error, message):
    # A store whose server is down: a StoreError would show that it was asked.
    with RedisStore(closed_port_url(), timeout=1) as down:
        calls = [lambda: down.add(key, ttl), lambda: down.incr(key, ttl)]
        if ttl == 60:
            calls += [lambda: down.contains(key), lambda: down.delete(key)]
        for call in calls:
            with pytest.raises(error, match=message):
                call()


def test_the_smallest_ttl_still_records_the_key(store):
    assert store.add("blink", 1e-9) is True  # expires at once or within a millisecond


# Maps: fields with text values under one key, the whole map expiring together.


def test_set_field_creates_overwrites_and_keeps_maps_apart(store):
    assert store.fields("logins:alice") == {}
    store.set_field("logins:alice", "one", "first", 60)
    store.set_field("logins:alice", "two", "second", 60)
    store.set_field("logins:alice", "one", "again", 60)
    store.set_field("logins:bob", "one", "bob's", 60)
    assert store.fields("logins:alice") == {"one": "again", "two": "second"}
    assert store.fields("logins:bob") == {"one": "bob's"}
    assert store.fields("logins:alice\x00") == {}
    assert not store.contains("alice") and not store.contains("one")


def test_delete_fields_ignores_absent_ones_and_an_emptied_map_is_gone(store):
    store.delete_fields("logins:nobody", ["one"])  # no map: nothing happens
    for field in ("one", "two", "three"):
        store.set_field("logins:alice", field, field.upper(), 60)
    store.delete_fields("logins:alice", iter(["two", "absent"]))
    assert store.fields("logins:alice") == {"one": "ONE", "three": "THREE"}
    store.delete_fields("logins:alice", [])
    store.delete_fields("logins:alice", ["one", "three", "one"])
    assert store.fields("logins:alice") == {}
    store.set_field("logins:alice", "four", "FOUR", 60)  # a new map
    assert store.fields("logins:alice") == {"four": "FOUR"}


def test_a_map_expires_whole_and_each_set_moves_its_expiry(store):
    store.set_field("logins:shortened", "old", "1", 60)
    store.set_field("logins:shortened", "new", "2", SHORT)  # the whole map now ends SHORT from now
    store.set_field("logins:lengthened", "old", "1", SHORT)
    store.set_field("logins:lengthened", "new", "2", 60)  # both fields live on
    store.set_field("logins:deleted from", "kept", "1", SHORT)
    store.set_field("logins:deleted from", "deleted", "2", SHORT)
    store.delete_fields("logins:deleted from", ["deleted"])  # does not move the expiry
    time.sleep(2 * SHORT)
    assert store.fields("logins:shortened") == {}
    assert store.fields("logins:deleted from") == {}
    assert store.fields("logins:lengthened") == {"old": "1", "new": "2"}
    store.set_field("logins:shortened", "newer", "3", 60)  # a new map: the expired fields stay gone
    assert store.fields("logins:shortened") == {"newer": "3"}


def test_contains_with_fields_answers_as_contains_and_fields(store):
    found, fields = store.contains_with_fields("revoked:one", "logins:alice")
    assert (found, fields()) == (False, {})
    store.add("revoked:one", 60)
    store.set_field("logins:alice", "one", "1", 60)
    store.set_field("logins:alice", "two", "\x00\u00e9", 60)
    found, fields = store.contains_with_fields("revoked:one", "logins:alice")
    assert (found, fields()) == (True, {"one": "1", "two": "\x00\u00e9"})
    assert store.contains_with_fields("revoked:two", "logins:bob")[0] is False


# Values that a store holding C strings, lines or normalised text would change or merge.
HOSTILE_VALUES = [
    "",
    " ",
    "\x00",
    "a\x00b",
    "line\r\nSET x 1\r\n",
    "\n",
    "\u00e9",
    "e\u0301",
    "\U0001f600",
    "\ufeff",
    "\u2028",
    '{"device": "Firefox on Linux", "apps": ["mail"]}',
    "x" * MAX_VALUE_BYTES,
    "\u00e9" * (MAX_VALUE_BYTES // 2),  # the longest value: 2 bytes a character
]


def test_fields_and_values_are_kept_exactly(store):
    expected = {}
    for n, field in enumerate(HOSTILE_KEYS):
        expected[field] = HOSTILE_VALUES[n % len(HOSTILE_VALUES)]
        store.set_field("logins:a\x00\n\u00e9", field, expected[field], 60)
    assert store.fields("logins:a\x00\n\u00e9") == expected
    assert store.fields("logins:a\x00\ne\u0301") == {}
    store.delete_fields("logins:a\x00\n\u00e9", ["a\x00", "e\u0301"])
    del expected["a\x00"], expected["e\u0301"]
    assert store.fields("logins:a\x00\n\u00e9") == expected


def set_and_delete_fields(store, start, number, rounds):
    """One writer of a shared map: sets its fields `number`.0 to `number`.`rounds` - 1, then
    deletes the even ones."""
    start.wait(timeout=60)
    for n in range(rounds):
        store.set_field("logins:shared", f"{number}.{n}", f"value {number}.{n}", 60)
    store.delete_fields("logins:shared", [f"{number}.{n}" for n in range(0, rounds, 2)])
    return number


def odd_fields(writers, rounds):
    return {f"{number}.{n}": f"value {number}.{n}" for number in range(writers) for n in range(1, rounds, 2)}


def test_threads_setting_fields_of_one_map(store):
    threads, rounds = 8, 60
    start = threading.Barrier(threads)
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(lambda number: set_and_delete_fields(store, start, number, rounds), range(threads)))
    finally:
        sys.setswitchinterval(saved)
    assert store.fields("logins:shared") == odd_fields(threads, rounds)


@pytest.mark.parametrize("backend", SHARED_BACKENDS)
def test_stores_of_one_backend_share_their_maps(backend, open_store):
    first, second = open_store(backend), open_store(backend)
    first.set_field("logins:alice", "one", "1", 60)
    second.set_field("logins:alice", "two", "2", 60)
    assert first.fields("logins:alice") == second.fields("logins:alice") == {"one": "1", "two": "2"}
    second.delete_fields("logins:alice", ["one"])
    assert first.fields("logins:alice") == {"two": "2"}


def check_case(call, error, message, name):
    return pytest.param(call, error, message, id=name)


MAP_CHECKS = [
    check_case(lambda store: store.set_field("", "f", "v", 60), ValueError, "empty", "empty key"),
    check_case(lambda store: store.set_field("k", "", "v", 60), ValueError, "empty", "empty field"),
    check_case(
        lambda store: store.set_field("\ud800", "f", "v", 60), ValueError, "surrogate", "surrogate key"
    ),
    check_case(
        lambda store: store.set_field("k", "a\udcffb", "v", 60),
        ValueError,
        "key .*surrogate",
        "surrogate field",
    ),
    check_case(
        lambda store: store.set_field("k", "f", "\udfff", 60),
        ValueError,
        "value .*surrogate",
        "surrogate value",
    ),
    check_case(
        lambda store: store.set_field("k", "x" * (MAX_KEY_BYTES + 1), "v", 60),
        ValueError,
        "at most 1024",
        "long field",
    ),
    check_case(
        lambda store: store.set_field("k", "f", "x" * (MAX_VALUE_BYTES + 1), 60),
        ValueError,
        "at most 4096 bytes of UTF-8, not 4097",
        "long value",
    ),
    check_case(
        lambda store: store.set_field("k", "f", "\u00e9" * (MAX_VALUE_BYTES // 2 + 1), 60),
        ValueError,
        "at most 4096 bytes of UTF-8, not 4098",
        "long value in bytes",
    ),
    check_case(
        lambda store: store.set_field(b"k", "f", "v", 60), TypeError, "key is text, not bytes", "bytes key"
    ),
    check_case(
        lambda store: store.set_field("k", b"f", "v", 60), TypeError, "key is text, not bytes", "bytes field"
    ),
    check_case(
        lambda store: store.set_field("k", "f", b"v", 60),
        TypeError,
        "value is text, not bytes",
        "bytes value",
    ),
    check_case(lambda store: store.set_field("k", "f", None, 60), TypeError, "not NoneType", "None value"),
    check_case(lambda store: store.set_field("k", "f", 1, 60), TypeError, "not int", "int value"),
    check_case(lambda store: store.set_field("k", "f", "v", 0), ValueError, "above 0", "ttl 0"),
    check_case(lambda store: store.set_field("k", "f", "v", float("nan")), ValueError, "above 0", "ttl nan"),
    check_case(
        lambda store: store.set_field("k", "f", "v", 2 * MAX_TTL), ValueError, "at most", "ttl too long"
    ),
    check_case(lambda store: store.set_field("k", "f", "v", "60"), TypeError, "not str", "ttl text"),
    check_case(lambda store: store.set_field("k", "f", "v", True), TypeError, "not bool", "ttl bool"),
    check_case(lambda store: store.fields(""), ValueError, "empty", "fields of empty key"),
    check_case(lambda store: store.fields(b"k"), TypeError, "not bytes", "fields of bytes key"),
    check_case(lambda store: store.fields("\ud800"), ValueError, "surrogate", "fields of surrogate key"),
    check_case(lambda store: store.delete_fields("", ["f"]), ValueError, "empty", "delete from empty key"),
    check_case(
        lambda store: store.delete_fields(b"k", []), TypeError, "not bytes", "delete nothing from bytes key"
    ),
    check_case(
        lambda store: store.delete_fields("k", ["ok", "\ud800"]), ValueError, "surrogate", "delete surrogate"
    ),
    check_case(lambda store: store.delete_fields("k", ["ok", ""]), ValueError, "empty", "delete empty field"),
    check_case(lambda store: store.delete_fields("k", [b"f"]), TypeError, "not bytes", "delete bytes field"),
    check_case(lambda store: store.delete_fields("k", "field"), TypeError, "not one text", "delete one text"),
    check_case(lambda store: store.delete_fields("k", None), TypeError, "not iterable", "delete None"),
]


@pytest.mark.parametrize(("call", "error", "message"), MAP_CHECKS)
def test_map_calls_are_checked_before_the_store_is_asked(call, error, message):
    # A store whose server is down: a StoreError would show that it was asked.
    with RedisStore(closed_port_url(), timeout=1) as down, pytest.raises(error, match=message):
        call(down)


def race(store, start, rounds):
    """One racer: adds the nonces 0 to `rounds` - 1, then counts `rounds` tries, each
    from a start (a barrier) shared with the others. Returns the nonces it won and the counts
    it got."""
    start.wait(timeout=60)
    won = [key for key in range(rounds) if store.add(f"nonce {key}", 60)]
    start.wait(timeout=60)
    counts = [store.incr("tries", 60) for _ in range(rounds)]
    return won, counts


def assert_one_winner_and_exact_counts(results, rounds):
    assert sorted(key for won, _ in results for key in won) == list(range(rounds))
    everyone = sorted(count for _, counts in results for count in counts)
    assert everyone == list(range(1, len(results) * rounds + 1))


def test_threads_racing_on_one_key(store):
    threads, rounds = 8, 1000
    start = threading.Barrier(threads)
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads switch between any two bytecodes, nearly
    try:
        with ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(lambda _: race(store, start, rounds), range(threads)))
    finally:
        sys.setswitchinterval(saved)
    assert_one_winner_and_exact_counts(results, rounds)


def race_in_a_process(url, prefix, start, results, rounds):
    """A racer in a process of its own, which opens the store by its URL."""
    with RedisStore(url, prefix) if url.startswith("redis") else store_from_url(url) as store:
        results.put(race(store, start, rounds))


def collect(processes, results):
    """What each process put in `results`, once all have ended well; fails as soon as one has
    ended badly, and after two minutes at most."""
    collected, deadline = [], time.monotonic() + 120
    while len(collected) < len(processes):
        try:
            collected.append(results.get(timeout=0.5))
        except queue.Empty:
            failed = [process.exitcode for process in processes if process.exitcode not in (None, 0)]
            assert not failed, f"a racing process failed (exit codes {failed}); its traceback is above"
            assert time.monotonic() < deadline, "the racing processes did not finish"
    for process in processes:
        process.join(timeout=60)
        assert process.exitcode == 0
    return collected


@pytest.mark.parametrize("backend", SHARED_BACKENDS)
def test_processes_racing_on_one_key(backend, tmp_path, request):
    """New processes, each opening the store itself (for SQLite, a database none has made
    yet), started together."""
    if backend == "sqlite":
        url, prefix = f"sqlite:///{tmp_path}/race.db", ""
    else:
        url, prefix = request.getfixturevalue("redis_server").url, f"test-{uuid.uuid4().hex}:"
    context = multiprocessing.get_context("spawn")
    start, results, rounds = context.Barrier(PROCESSES), context.Queue(), 200
    processes = [
        context.Process(target=race_in_a_process, args=(url, prefix, start, results, rounds))
        for _ in range(PROCESSES)
    ]
    for process in processes:
        process.start()
    assert_one_winner_and_exact_counts(collect(processes, results), rounds)


def set_fields_in_a_process(url, prefix, start, results, number, rounds):
    """A writer of a shared map in a process of its own, which opens the store by its URL."""
    with RedisStore(url, prefix) if url.startswith("redis") else store_from_url(url) as store:
        results.put(set_and_delete_fields(store, start, number, rounds))


@pytest.mark.parametrize("backend", SHARED_BACKENDS)
def test_processes_setting_fields_of_one_map(backend, tmp_path, request):
    if backend == "sqlite":
        url, prefix = f"sqlite:///{tmp_path}/maps.db", ""
    else:
        url, prefix = request.getfixturevalue("redis_server").url, f"test-{uuid.uuid4().hex}:"
    context = multiprocessing.get_context("spawn")
    start, results, rounds = context.Barrier(PROCESSES), context.Queue(), 60
    processes = [
        context.Process(target=set_fields_in_a_process, args=(url, prefix, start, results, number, rounds))
        for number in range(PROCESSES)
    ]
    for process in processes:
        process.start()
    assert sorted(collect(processes, results)) == list(range(PROCESSES))
    with RedisStore(url, prefix) if backend == "redis" else store_from_url(url) as store:
        assert store.fields("logins:shared") == odd_fields(PROCESSES, rounds)


def open_new_databases(directory, start, results, databases):
    """Opens the databases 0 to `databases` - 1 in `directory`, each at the same moment as
    the other processes, and records a nonce in each."""
    won = []
    for n in range(databases):
        start.wait(timeout=60)
        with SQLiteStore(os.path.join(directory, f"{n}.db")) as store:
            if store.add("nonce", 60):
                won.append(n)
    results.put(won)


def test_processes_opening_a_new_sqlite_database_at_once(tmp_path):
    """Workers that start together on a fresh file all get a working store."""
    context = multiprocessing.get_context("spawn")
    start, results, databases = context.Barrier(PROCESSES), context.Queue(), 40
    processes = [
        context.Process(target=open_new_databases, args=(str(tmp_path), start, results, databases))
        for _ in range(PROCESSES)
    ]
    for process in processes:
        process.start()
    assert sorted(n for won in collect(processes, results) for n in won) == list(range(databases))


@pytest.mark.parametrize("backend", SHARED_BACKENDS)
def test_a_store_opened_before_fork_serves_parent_and_children(backend, open_store, tmp_path):
    """As under gunicorn --preload: the store is opened and used in the parent, and the
    children made by fork use the same object while the parent goes on using it."""
    store = open_store(backend)
    assert store.add("opened before fork", 60)
    context = multiprocessing.get_context("fork")
    start, results, rounds = context.Barrier(PROCESSES), context.Queue(), 200
    with warnings.catch_warnings():
        # Python warns of fork in a process with threads; the children run only `race`.
        warnings.filterwarnings("ignore", r".*use of fork\(\) may lead to deadlocks", DeprecationWarning)
        processes = [
            context.Process(target=lambda: results.put(race(store, start, rounds)))
            for _ in range(PROCESSES - 1)
        ]
        for process in processes:
            process.start()
    mine = race(store, start, rounds)
    assert_one_winner_and_exact_counts(collect(processes, results) + [mine], rounds)
    assert store.contains("opened before fork")
    if backend == "sqlite":
        with contextlib.closing(sqlite3.connect(tmp_path / "store.db")) as check:
            assert check.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


def test_memory_holds_about_as_many_entries_as_are_live():
    store = MemoryStore()
    batch = 2000
    for round in range(8):
        for n in range(batch):
            store.add(f"round {round} key {n}", SHORT / 4)
        time.sleep(SHORT / 2)
    for n in range(batch):
        store.add(f"live {n}", 60)
    # Eight batches went through; at most twice the live ones, or the floor, are held.
    assert len(store._entries) <= max(2 * batch, 1024)
    assert all(store.contains(f"live {n}") for n in range(batch))


def stored_rows(path, table="vok_token_store"):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0]


def test_sqlite_deletes_expired_rows(open_store, tmp_path):
    store = open_store("sqlite", sweep_interval=0)
    for n in range(50):
        store.add(f"short {n}", SHORT / 2)
    time.sleep(SHORT)
    store.add("live", 60)
    assert stored_rows(tmp_path / "store.db") == 1


def test_sqlite_deletes_expired_map_rows(open_store, tmp_path):
    store = open_store("sqlite", sweep_interval=0)
    for n in range(20):
        for field in ("one", "two", "three"):
            store.set_field(f"logins:{n}", field, "x" * 300, SHORT / 2)
    time.sleep(SHORT)
    store.set_field("logins:live", "one", "x", 60)
    assert stored_rows(tmp_path / "store.db", "vok_token_maps") == 1
    store.set_field("logins:soon", "one", "x", SHORT / 2)
    store.add("soon", SHORT / 2)
    time.sleep(SHORT)
    store.add("nonce", 60)  # the sweep after each interval (here every write) sweeps every table
    assert (
        stored_rows(tmp_path / "store.db", "vok_token_maps") == 1 and stored_rows(tmp_path / "store.db") == 1
    )


def watched_rows(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return connection.execute("SELECT count(*) FROM vok_token_watched").fetchone()[0]


def expired_rows(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        query = "SELECT count(*) FROM vok_token_store WHERE expires <= ?"
        return connection.execute(query, (time.time(),)).fetchone()[0]


def test_sqlite_keeps_up_with_a_flood_of_short_entries(open_store, tmp_path):
    """Each entry of the flood has expired by the next write, which deletes it: the tables
    hold a handful of rows, where sweeping once a minute would let them grow with the flood."""
    store = open_store("sqlite")
    store.add("first", 60)  # the sweep of the minute is done
    for n in range(3000):
        store.add(f"nonce {n}", 1e-6)
        store.incr(f"tries {n}", 1e-6)
        store.add(f"revoked:{n}", 1e-6, watched=1e-6)
        store.set_field(f"logins:{n}", "login", "x", 1e-6)
    assert stored_rows(tmp_path / "store.db") < 20
    assert watched_rows(tmp_path / "store.db") < 20
    assert stored_rows(tmp_path / "store.db", "vok_token_maps") < 20
    assert store.contains("first")


def test_sqlite_writes_drain_a_backlog_of_expired_rows(open_store, tmp_path):
    """Each write deletes more expired rows than it adds, so rows left over by a flood go."""
    store = open_store("sqlite")
    store.add("first", 60)  # the sweep of the minute is done
    with contextlib.closing(sqlite3.connect(tmp_path / "store.db")) as connection, connection:
        connection.executemany(
            "INSERT INTO vok_token_store VALUES (?, 1, 1.0)", [(f"old {n}".encode(),) for n in range(2000)]
        )
    for n in range(700):
        store.add(f"live {n}", 60)
    assert expired_rows(tmp_path / "store.db") == 0
    assert stored_rows(tmp_path / "store.db") == 701


def test_sqlite_put_moves_the_expiry_and_starts_the_count_again(open_store):
    store = open_store("sqlite")
    assert store.incr("key", SHORT) == 1 and store.incr("key", SHORT) == 2
    store.put("key", 60)
    assert store.incr("key", SHORT) == 2
    store.put("new", SHORT)
    store.put("key", SHORT)  # a shorter life too
    time.sleep(2 * SHORT)
    assert not store.contains("key") and not store.contains("new")


def test_sqlite_check_reports_the_file(open_store, tmp_path):
    store = open_store("sqlite")
    report = store.check()
    assert report.url == store.url == f"sqlite:///{tmp_path}/store.db"
    assert report.latency > 0
    assert report.facts["version"] == sqlite3.sqlite_version
    assert report.facts["journal_mode"] == "wal"
    assert report.facts["path"] == str(tmp_path / "store.db")
    findmnt = shutil.which("findmnt")
    if findmnt:
        answer = subprocess.run(
            [findmnt, "-n", "-o", "FSTYPE", "--target", str(tmp_path)],
            capture_output=True,
            text=True,
            check=True,
        )
        assert report.facts["file_system"] == answer.stdout.strip()


@pytest.mark.parametrize(
    ("file_system", "warning"),
    [("ext4", None), ("tmpfs", "forgets it at reboot"), ("nfs4", "network file system"), (None, None)],
)
def test_sqlite_check_warns_of_file_systems_that_lose_entries(open_store, monkeypatch, file_system, warning):
    monkeypatch.setattr(sqlite_store, "_file_system", lambda path: file_system)
    report = open_store("sqlite").check()
    assert len(report.warnings) == (warning is not None)
    assert all(warning in text for text in report.warnings)


@pytest.mark.parametrize("table", ["vok_token_watched", "vok_token_maps"])
def test_sqlite_check_fails_on_a_database_without_the_store(open_store, tmp_path, table):
    store = open_store("sqlite")
    with contextlib.closing(sqlite3.connect(tmp_path / "store.db")) as connection:
        connection.execute(f"DROP TABLE {table}")
    with pytest.raises(StoreError, match="no such table"):
        store.check()


def test_sqlite_adds_the_table_of_maps_to_a_database_made_without_it(open_store, tmp_path):
    old = open_store("sqlite")
    old.add("revoked", 60)
    with contextlib.closing(sqlite3.connect(tmp_path / "store.db")) as connection:
        connection.execute("DROP TABLE vok_token_maps")
    again = open_store("sqlite")
    again.set_field("logins:alice", "one", "1", 60)
    assert again.fields("logins:alice") == {"one": "1"} and again.contains("revoked")


@pytest.mark.parametrize(
    ("field", "value", "message"),
    [
        ("one", b"\xff\xfe", "not UTF-8"),
        (b"\xc3", b"v", "not UTF-8"),
        ("one", "text, not a blob", "values the store does not write"),
        ("one", 7, "values the store does not write"),
        ("one", None, "values the store does not write"),
    ],
    ids=repr,
)
def test_sqlite_map_rows_written_by_someone_else(open_store, tmp_path, field, value, message):
    """A row of a map that the store did not write is a StoreError, never a crash."""
    store = open_store("sqlite")
    store.set_field("logins:alice", "kept", "1", 60)
    with contextlib.closing(sqlite3.connect(tmp_path / "store.db")) as connection, connection:
        connection.execute("DROP TABLE vok_token_maps")
        connection.execute("CREATE TABLE vok_token_maps (key BLOB, field, value, expires REAL)")
        connection.execute(
            "INSERT INTO vok_token_maps VALUES (?, ?, ?, ?)",
            (b"logins:alice", field.encode() if isinstance(field, str) else field, value, time.time() + 60),
        )
    with pytest.raises(StoreError, match=message) as raised:
        store.fields("logins:alice")
    assert isinstance(raised.value.__cause__, sqlite3.DatabaseError)
    assert store.fields("logins:bob") == {}


def test_sqlite_entries_outlive_the_store_object(open_store):
    first = open_store("sqlite")
    first.add("revoked", 60)
    first.incr("tries", 60)
    first.close()
    again = open_store("sqlite")
    assert again.contains("revoked")
    assert again.incr("tries", 60) == 2


def test_sqlite_readers_go_on_while_a_writer_holds_the_lock_too_long(open_store, tmp_path):
    store = open_store("sqlite", timeout=0.2)
    store.add("revoked", 60)
    writer = sqlite3.connect(tmp_path / "store.db", isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")
    try:
        assert store.contains("revoked")  # WAL: a reader does not wait for the writer
        for call in (lambda: store.add("nonce", 60), lambda: store.incr("tries", 60)):
            with pytest.raises(StoreError, match="database is locked") as raised:
                call()
            assert isinstance(raised.value.__cause__, sqlite3.OperationalError)
    finally:
        writer.execute("ROLLBACK")
        writer.close()
    assert store.add("nonce", 60) and store.incr("tries", 60) == 1


def not_a_database(tmp_path):
    path = tmp_path / "garbage.db"
    path.write_bytes(b"this is not an SQLite database\x00" * 200)
    return path


def under_a_file(tmp_path):
    (tmp_path / "file").write_text("")
    return tmp_path / "file" / "store.db"


@pytest.mark.parametrize(
    ("where", "message"),
    [
        (lambda tmp_path: tmp_path / "missing" / "store.db", "directory .*missing' does not exist"),
        (lambda tmp_path: tmp_path, "that is a directory"),
        (under_a_file, "file' is not a directory"),
        (not_a_database, "file is not a database"),
    ],
)
def test_sqlite_path_that_cannot_hold_a_database(where, message, tmp_path):
    path = where(tmp_path)
    with pytest.raises(StoreError, match=message) as raised:
        SQLiteStore(path)
    assert str(path) in str(raised.value)
    assert isinstance(raised.value.__cause__, sqlite3.Error)


@pytest.mark.parametrize("path", ["", ":memory:"])
def test_sqlite_needs_a_file(path):
    with pytest.raises(ValueError, match="path of a database file"):
        SQLiteStore(path)


def test_a_closed_sqlite_store_says_so(tmp_path):
    store = SQLiteStore(tmp_path / "store.db")
    store.close()
    with pytest.raises(StoreError, match="is closed"):
        store.contains("key")


# What a server that is not Redis, or a broken one, may answer to every command: garbage that
# no command's answer can be, answers cut short, silence, a closed connection.
GARBAGE = [
    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    b"\x00\xff\xfe\xfd garbage\r\n",
    b"-ERR not today\r\n",
    b":not a number\r\n",
    b",1.5\r\n",
    b"%1\r\n:1\r\n:1\r\n",
    b"$5\r\nab",
    b"*3\r\n:1\r\n",
    FakeRedis.SILENT,
    FakeRedis.HANG_UP,
]

# Answers of a well-formed shape that Redis does not give to that command.
WRONG_ANSWERS = [
    ("add", {"SET": b":1\r\n"}),
    ("add", {"SET": b"$1\r\n1\r\n"}),
    ("contains", {"EXISTS": b"+OK\r\n"}),
    ("contains", {"EXISTS": b"$1\r\n1\r\n"}),
    ("contains", {"EXISTS": b":-1\r\n"}),
    ("contains", {"EXISTS": b"*-1\r\n"}),
    ("delete", {"DEL": b"+OK\r\n"}),
    ("incr", {"EXEC": b"*1\r\n:1\r\n"}),
    ("incr", {"EXEC": b"*2\r\n+OK\r\n:0\r\n"}),
    ("incr", {"EXEC": b"*2\r\n+OK\r\n$1\r\n5\r\n"}),
    ("incr", {"EXEC": b"*2\r\n:7\r\n:1\r\n"}),
    ("incr", {"EXEC": b"*-1\r\n"}),
]

CALLS = {
    "add": lambda store: store.add("nonce", 60),
    "contains": lambda store: store.contains("revoked"),
    "incr": lambda store: store.incr("tries", 60),
    "delete": lambda store: store.delete("nonce"),
}

MAP_CALLS = {
    "set_field": lambda store: store.set_field("logins:alice", "one", "1", 60),
    "fields": lambda store: store.fields("logins:alice"),
    "delete_fields": lambda store: store.delete_fields("logins:alice", ["one", "two"]),
}

# Answers of a well-formed shape that Redis does not give to a map's commands.
WRONG_MAP_ANSWERS = [
    ("set_field", {"EXEC": b"*1\r\n:1\r\n"}),
    ("set_field", {"EXEC": b"*3\r\n:1\r\n:1\r\n:1\r\n"}),
    ("set_field", {"EXEC": b"*2\r\n+OK\r\n:1\r\n"}),
    ("set_field", {"EXEC": b"*2\r\n:-1\r\n:1\r\n"}),
    ("set_field", {"EXEC": b"*2\r\n:2\r\n:1\r\n"}),
    ("set_field", {"EXEC": b"*2\r\n:1\r\n:0\r\n"}),  # PEXPIRE found no key
    ("set_field", {"EXEC": b"*2\r\n:1\r\n-ERR no\r\n"}),
    ("set_field", {"EXEC": b"*-1\r\n"}),
    ("set_field", {"EXEC": b":2\r\n"}),
    ("fields", {"HGETALL": b":1\r\n"}),
    ("fields", {"HGETALL": b"+OK\r\n"}),
    ("fields", {"HGETALL": b"$2\r\nab\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n$1\r\na\r\n:1\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n:1\r\n$1\r\na\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n$1\r\na\r\n*1\r\n$1\r\nb\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n$1\r\na\r\n$-1\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n$1\r\n\xff\r\n$1\r\nb\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n$1\r\na\r\n$2\r\n\xed\xa0\r\n"}),
    ("fields", {"HGETALL": b"*2\r\n$1\r\na\r\n$3\r\n\xed\xa0\x80\r\n"}),  # a surrogate's bytes
    ("delete_fields", {"HDEL": b"+OK\r\n"}),
    ("delete_fields", {"HDEL": b":-1\r\n"}),
    ("delete_fields", {"HDEL": b"$1\r\n1\r\n"}),
    ("delete_fields", {"HDEL": b"*-1\r\n"}),
]


@pytest.mark.parametrize("answer", GARBAGE, ids=repr)
def test_a_server_that_is_not_redis_raises_store_error_and_never_hangs(answer):
    with FakeRedis(always(answer)) as fake, RedisStore(fake.url, timeout=0.3) as store:
        for name, call in {**CALLS, **MAP_CALLS}.items():
            kind, error = within(20, call, store)
            assert kind == "raised" and isinstance(error, StoreError), (name, kind, error)
            assert error.__cause__ is not None


@pytest.mark.parametrize(("operation", "answers"), WRONG_ANSWERS + WRONG_MAP_ANSWERS, ids=repr)
def test_an_answer_redis_does_not_give_raises_store_error(operation, answers):
    with FakeRedis(like_redis(**answers)) as fake, RedisStore(fake.url, timeout=5) as store:
        kind, error = within(20, {**CALLS, **MAP_CALLS}[operation], store)
    assert kind == "raised" and isinstance(error, StoreError), (kind, error)


def test_the_fake_answers_like_redis_where_told_nothing_else():
    """The wrong answers above are wrong only where they differ from these."""
    ok = {"SET": b"+OK\r\n", "EXISTS": b":1\r\n", "DEL": b":1\r\n", "EXEC": b"*2\r\n+OK\r\n:1\r\n"}
    with FakeRedis(like_redis(**ok)) as fake, RedisStore(fake.url, timeout=5) as store:
        assert [within(20, call, store) for call in CALLS.values()] == [
            ("returned", True),
            ("returned", True),
            ("returned", 1),
            ("returned", None),
        ]


def test_the_fake_answers_map_calls_like_redis_where_told_nothing_else():
    """The wrong answers to the map's commands are wrong only where they differ from these."""
    ok = {
        "EXEC": b"*2\r\n:1\r\n:1\r\n",
        "HGETALL": b"*4\r\n$3\r\none\r\n$1\r\n1\r\n$4\r\n\xc3\xa9\x00\n\r\n$0\r\n\r\n",
        "HDEL": b":1\r\n",
    }
    with FakeRedis(like_redis(**ok)) as fake, RedisStore(fake.url, timeout=5) as store:
        assert [within(20, call, store) for call in MAP_CALLS.values()] == [
            ("returned", None),
            ("returned", {"one": "1", "\u00e9\x00\n": ""}),
            ("returned", None),
        ]


def test_redis_asks_contains_with_fields_in_one_round_trip(open_store, monkeypatch):
    store = open_store("redis")
    store.set_field("logins:alice", "one", "1", 60)
    store.contains("revoked:one")  # connected
    sent = []
    send = redis.connection.AbstractConnection.send_packed_command
    monkeypatch.setattr(
        redis.connection.AbstractConnection,
        "send_packed_command",
        lambda connection, command, *args, **kwargs: (
            sent.append(command) or send(connection, command, *args, **kwargs)
        ),
    )
    found, fields = store.contains_with_fields("revoked:one", "logins:alice")
    assert (found, fields(), len(sent)) == (False, {"one": "1"}, 1)


@pytest.mark.parametrize("answer", GARBAGE, ids=repr)
def test_contains_with_fields_of_a_server_that_is_not_redis_raises_store_error(answer):
    with FakeRedis(always(answer)) as fake, RedisStore(fake.url, timeout=0.3) as store:
        kind, error = within(20, store.contains_with_fields, "revoked:one", "logins:alice")
    assert kind == "raised" and isinstance(error, StoreError), (kind, error)


@pytest.mark.parametrize(
    "answers",
    [answers for operation, answers in WRONG_ANSWERS if operation == "contains"]
    + [answers for operation, answers in WRONG_MAP_ANSWERS if operation == "fields"],
    ids=repr,
)
def test_contains_with_fields_refuses_each_wrong_answer_apart(answers):
    """A wrong answer to EXISTS is a StoreError at once. One to HGETALL is a StoreError when
    the fields are read, or at once where redis-py could not take the answers apart."""
    with FakeRedis(like_redis(**answers)) as fake, RedisStore(fake.url, timeout=5) as store:
        kind, answer = within(20, store.contains_with_fields, "revoked:one", "logins:alice")
        if kind == "returned" and "EXISTS" not in answers:
            found, fields = answer
            assert found is True
            kind, answer = within(20, fields)
        assert kind == "raised" and isinstance(answer, StoreError), (kind, answer)


def test_redis_down_raises_store_error_without_the_password():
    url = closed_port_url().replace("//", "//:hunter2-secret@")
    client = redis.Redis.from_url(url, socket_timeout=1, retry=Retry(NoBackoff(), 0))
    for url_or_client in (url, client):
        with (
            RedisStore(url_or_client) as store,
            pytest.raises(StoreError, match="Connection refused") as raised,
        ):
            store.contains("revoked")
        assert "hunter2" not in str(raised.value)
        assert isinstance(raised.value.__cause__, redis.ConnectionError)


def test_redis_keys_carry_the_prefix_and_expire_on_the_server(open_store, redis_server):
    store = open_store("redis")
    prefix = store.prefix.encode()
    other = RedisStore(redis_server.url, "another-application:")
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    try:
        store.add("nonce", 60)
        store.incr("tries", 30)
        assert not other.contains("nonce")
        assert 0 < client.pttl(prefix + b"nonce") <= 60_000
        assert 0 < client.pttl(prefix + b"tries") <= 30_000
    finally:
        other.close()
        client.close()


@pytest.mark.parametrize(
    "foreign",
    [
        lambda client, key: client.set(key, "not a number"),
        lambda client, key: client.rpush(key, "a list"),
        lambda client, key: client.set(key, 2**63 - 1),
    ],
    ids=["text", "list", "largest count"],
)
def test_redis_values_written_by_someone_else(open_store, redis_server, foreign):
    """An entry is there, whatever it holds, but it cannot be counted."""
    store = open_store("redis")
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    try:
        foreign(client, store.prefix.encode() + b"key")
        assert store.add("key", 60) is False
        assert store.contains("key") is True
        with pytest.raises(StoreError):
            store.incr("key", 60)
    finally:
        client.close()


def test_redis_maps_are_hashes_that_never_live_without_an_expiry(open_store, redis_server):
    store = open_store("redis")
    key = store.prefix.encode() + b"logins:alice"
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    try:
        store.set_field("logins:alice", "one", "1", 60)
        store.set_field("logins:alice", "two", "2", 30)
        assert client.type(key) == b"hash"
        assert 0 < client.pttl(key) <= 30_000
        store.set_field("logins:alice", "one", "again", 90)
        assert 60_000 < client.pttl(key) <= 90_000
        store.delete_fields("logins:alice", ["one", "two", "absent"])
        assert client.exists(key) == 0
    finally:
        client.close()


@pytest.mark.parametrize(
    "foreign",
    [
        lambda client, key: client.set(key, "a counter"),
        lambda client, key: client.rpush(key, "a list"),
        lambda client, key: client.hset(key, b"\xff", b"field not UTF-8"),
        lambda client, key: client.hset(key, b"value not UTF-8", b"\xc3"),
    ],
    ids=["text", "list", "field", "value"],
)
def test_redis_maps_written_by_someone_else(open_store, redis_server, foreign):
    """A key the store did not write as a map is a StoreError, never a crash."""
    store = open_store("redis")
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    try:
        foreign(client, store.prefix.encode() + b"logins:alice")
        with pytest.raises(StoreError) as raised:
            store.fields("logins:alice")
        assert raised.value.__cause__ is not None  # WRONGTYPE, or the text that is not UTF-8
        found, fields = store.contains_with_fields("revoked:one", "logins:alice")
        assert found is False  # the key's answer stands
        with pytest.raises(StoreError):
            fields()
        if client.type(store.prefix.encode() + b"logins:alice") != b"hash":
            for call in (
                lambda: store.set_field("logins:alice", "one", "1", 60),
                lambda: store.delete_fields("logins:alice", ["one"]),
            ):
                with pytest.raises(StoreError, match="WRONGTYPE"):
                    call()
    finally:
        client.close()


def test_a_redis_client_passed_in_needs_a_timeout_and_stays_open(redis_server):
    with pytest.raises(TypeError, match="a redis.Redis client or a URL, not bytes"):
        RedisStore(redis_server.url.encode())
    with pytest.raises(ValueError, match="socket_timeout"):
        RedisStore(redis.Redis.from_url(redis_server.url, socket_timeout=None))
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    with RedisStore(client, f"test-{uuid.uuid4().hex}:") as store:
        assert store.add("nonce", 60)
    assert client.ping()
    client.close()


def test_store_from_url_names_each_backend(tmp_path):
    assert isinstance(store_from_url("memory://"), MemoryStore)
    with store_from_url(closed_port_url()) as remote:
        assert isinstance(remote, RedisStore)
    with store_from_url(f"SQLite:///{tmp_path}/absolute%20path%3F.db") as absolute:
        assert absolute.path == f"{tmp_path}/absolute path?.db"
        with store_from_url(absolute.url) as again:  # its URL names the same file
            assert again.path == absolute.path


def no_file(tmp_path):
    pass


def a_file(tmp_path):
    (tmp_path / "instance").write_text("")


def the_old_absolute_file(tmp_path):
    """The file sqlite:///var/lib/x.db named before: the path from the root."""
    (tmp_path / "var" / "lib").mkdir(parents=True)
    SQLiteStore(tmp_path / "var" / "lib" / "x.db").close()


# URL ({tmp}: the test's folder, an absolute path), whether the base (tmp/instance) is given,
# what is there before, and where the database is (in tmp) or the error. The working
# directory is tmp/work.
SQLITE_PLACES = [
    ("sqlite:///x.db", False, no_file, "work/x.db"),
    ("sqlite:///x.db", True, no_file, "instance/x.db"),  # the folder given is made
    ("sqlite:///./sub/../x.db", True, no_file, "instance/x.db"),
    ("sqlite:///../x.db", True, no_file, "x.db"),
    ("sqlite:///../x.db", False, no_file, "x.db"),
    ("sqlite:///%2E%2E/x%20y.db", True, no_file, "x y.db"),
    ("sqlite:///{tmp}/x.db", True, no_file, "x.db"),
    ("sqlite:///{tmp}/var/lib/x.db", False, the_old_absolute_file, "var/lib/x.db"),
    ("sqlite:///x.db", False, the_old_absolute_file, "work/x.db"),
    ("sqlite:///sub/x.db", True, no_file, StoreError("directory '{tmp}/instance/sub' does not exist")),
    ("sqlite:///x.db", True, a_file, StoreError("'{tmp}/instance' is not a directory")),
    ("sqlite:///.", False, no_file, StoreError("that is a directory")),
    ("sqlite:///..", True, no_file, StoreError("that is a directory")),
    ("sqlite:///x.db", "{tmp}/missing/instance", no_file, StoreError("directory '{tmp}/missing' does not")),
    ("sqlite:///x.db", "{tmp}/instance/instance", a_file, StoreError("'{tmp}/instance' is not a directory)")),
    # Once these named a file from the root, or relative to the working directory.
    ("sqlite://{tmp}/var/lib/x.db", False, the_old_absolute_file, ValueError("Write 'sqlite:///{tmp}/var")),
    ("sqlite:relative.db", False, no_file, ValueError("Write 'sqlite:///relative.db'")),
    ("sqlite:{tmp}/x.db", False, no_file, ValueError("Write 'sqlite:///{tmp}/x.db'")),
]


@pytest.mark.parametrize(("url", "base", "before", "where"), SQLITE_PLACES)
def test_sqlite_urls_are_sqlalchemys(url, base, before, where, tmp_path, monkeypatch):
    """Three slashes and a path relative to the base (the working directory without one),
    four and an absolute path. Of the directories, only the base is made, and no file but
    the database."""
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    before(tmp_path)
    url = url.format(tmp=tmp_path)
    if base is True:
        base = tmp_path / "instance"
    elif base:
        base = base.format(tmp=tmp_path)
    else:
        base = None
    found_before = set(tmp_path.rglob("*"))
    if isinstance(where, Exception):
        with pytest.raises(type(where), match=re.escape(str(where).format(tmp=tmp_path))):
            store_from_url(url, base=base)
        assert set(tmp_path.rglob("*")) == found_before
    else:
        with store_from_url(url, base=base) as store:
            assert store.path == os.path.normpath(tmp_path / where)
            assert os.path.isfile(store.path)
        made = set(tmp_path.rglob("*")) - found_before
        assert {path for path in made if not path.name.startswith(where.rsplit("/")[-1])} <= {
            tmp_path / "instance"
        }


def test_a_new_sqlite_database_is_named_in_one_warning(tmp_path, caplog):
    """Stores opening new files at once: one warning for each file, naming it."""
    paths = [tmp_path / f"{n}.db" for n in range(10)]
    with ThreadPoolExecutor(4) as pool:
        for path in paths:
            for store in list(pool.map(lambda _, path=path: SQLiteStore(path), range(4))):
                store.close()
    SQLiteStore(paths[0]).close()
    warned = [record.getMessage() for record in caplog.records if record.name == "vok_token"]
    assert len(warned) == len(paths)
    for path in paths:
        assert sum(f"The store created the SQLite database {str(path)!r}." in line for line in warned) == 1


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("", "scheme none"),
        ("/var/lib/app/store.db", "scheme none"),
        ("postgres://user:hunter2-secret@db.example/app", "scheme 'postgres'"),
        ("reddis://:hunter2-secret@cache.example:6379/0", "scheme 'reddis'"),
        ("sqlite+pysqlcipher://:hunter2-secret@/store.db", r"scheme 'sqlite\+pysqlcipher'"),
        ("memory://somewhere", "nothing after"),
        ("sqlite://host/store.db", "no host"),
        ("sqlite://user:hunter2-secret@host/store.db", "no host"),
        ("sqlite:///store.db?mode=ro", "no query"),
        ("sqlite:///store.db?password=hunter2-secret", "no query"),
        ("sqlite:///store.db#hunter2-secret", "no query or fragment"),
        ("sqlite:", "names no database file"),
        ("sqlite:/", "names no database file"),
        ("sqlite://", "names no database file"),
        ("sqlite:///", "names no database file"),
        ("sqlite:////", "names no database file"),
        ("sqlite:///var/lib/", "names no database file"),
        ("sqlite:////var/lib/", "names no database file"),
        ("sqlite:///:memory:", "Use memory://"),
        ("sqlite:///a\x00b.db", "NUL"),
        ("sqlite:////tmp/a%00b.db", "NUL"),
        ("sqlite:///%ff.db", "UTF-8"),
    ],
)
def test_store_from_url_refuses_other_urls_without_repeating_passwords(url, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=message) as raised:
        store_from_url(url, base=tmp_path / "instance")
    assert "hunter2" not in str(raised.value)
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_closed_store_never_answers_that_a_watched_key_is_absent(open_store, backend):
    store = open_store(backend)
    watch = store.watch("revoked:")
    store.add("revoked:gone", 60, watched=30)
    assert watch.contains("gone") is True
    store.close()
    for ask in (lambda: watch.contains("gone"), lambda: store.contains("revoked:gone")):
        try:
            assert ask() is True
        except StoreError:
            pass
    store.close()  # closing again does nothing


UNWRITABLE = """
import sys
from vok_token.store import StoreError, store_from_url
try:
    store_from_url("sqlite:///vok_token.db", base=sys.argv[1])
except StoreError as error:
    print(error)
"""


@pytest.mark.skipif(not hasattr(os, "geteuid"), reason="POSIX permissions")
def test_an_instance_folder_this_process_may_not_write_in_is_named():
    # The default store's file goes in the instance folder, which a deploy may leave owned
    # by another user: the error says so, not only "unable to open database file".
    with tempfile.TemporaryDirectory() as folder:  # under /tmp, which every user may reach
        instance = os.path.join(folder, "instance")
        os.mkdir(instance, 0o555)
        os.chmod(folder, 0o755)
        command = [sys.executable, "-c", UNWRITABLE, instance]
        if os.geteuid() == 0:  # root writes anywhere: ask as nobody
            if shutil.which("setpriv") is None:
                pytest.skip("setpriv is needed to drop root")
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True)
    assert f"may not write in the directory {instance!r}" in done.stdout, done
