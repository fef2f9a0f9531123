"""The view of watched keys that an SQLite store keeps in each process (``store.watch``): in
step with every commit of any process by the next question, shared by threads, started afresh
in a child made by fork, and raising StoreError, never answering "no", when it cannot read the
store. Nothing here asserts a timing.
"""

import contextlib
import multiprocessing
import os
import sqlite3
import sys
import threading
import time
import warnings

import pytest

import vok_token.store.sqlite as sqlite_store
from vok_token.store import MAX_KEY_BYTES, SQLiteStore, StoreError, store_from_url

SHORT = 0.2  # seconds: the watch of keys a test waits out
DEADLINE = 30  # seconds: the longest wait for another process


@pytest.fixture
def path(tmp_path):
    return tmp_path / "store.db"


@pytest.fixture
def open_store(path):
    """open_store(**options) -> a new SQLiteStore on the test's file, closed after the test:
    each stands for a worker process of its own. Its views ask SQLite at every question
    (``watch_interval=0``) unless told otherwise."""
    stores = []

    def open_one(**options):
        stores.append(SQLiteStore(path, **{"watch_interval": 0, **options}))
        return stores[-1]

    yield open_one
    for store in stores:
        store.close()


def sql(path, statement, *parameters):
    """Runs one statement on a connection of the test's own, as another program would."""
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as connection:
        return connection.execute(statement, parameters).fetchall()


def test_a_watch_sees_what_any_store_added_by_the_next_question(open_store):
    worker, other = open_store(), open_store()
    revoked = worker.watch("revoked:")
    assert worker.watch("revoked:") is revoked  # one view per prefix, asked on every request
    assert not revoked.contains("a")
    other.add("revoked:a", 60, watched=30)
    assert revoked.contains("a")
    worker.add("revoked:b", 60, watched=30)  # this process's own writes too
    assert revoked.contains("b")
    other.add("revoked:c", 60)  # not watched
    other.add("begun:d", 60, watched=30)  # under another prefix
    assert not revoked.contains("c") and not revoked.contains("d")
    assert worker.watch("begun:").contains("d") and not worker.watch("begun:").contains("a")
    assert other.add("revoked:e", 60) and not other.add("revoked:e", 60, watched=30)
    assert revoked.contains("e")  # watched from the add on, whoever recorded the key first
    assert open_store().watch("revoked:").contains("a")  # a new view reads what is there


def test_a_watch_asks_sqlite_once_an_interval_and_sees_its_own_adds_at_once(open_store, path, monkeypatch):
    """By default a view asks SQLite at most once a millisecond: requests of a busy worker
    share one question, and another process's logout is seen that much later at most. What
    this process adds, to any store on the file, its views see at once."""
    worker, other = open_store(watch_interval=sqlite_store.WATCH_INTERVAL), open_store()
    revoked = worker.watch("revoked:")
    clock = [1000.0]
    monkeypatch.setattr(sqlite_store.time, "monotonic", lambda: clock[0])
    assert not revoked.contains("a")
    # Another process's logout: its row, as that process's store writes it.
    sql(path, "INSERT INTO vok_token_watched (key, until) VALUES (?, ?)", b"revoked:a", time.time() + 30)
    other.add("revoked:b", 60, watched=30)
    assert not revoked.contains("a") and revoked.contains("b")  # within the interval
    clock[0] += sqlite_store.WATCH_INTERVAL
    assert revoked.contains("a")


WATCHED_KEYS = [
    "a",
    "A",
    "a\x00",
    "a\x00b",
    "\x00",
    "a\nb",
    "a ",
    "a%",
    "a_",
    "'",
    "\u00e9",
    "e\u0301",
    "\U0001f600",
]


def test_watched_keys_that_differ_in_any_way_are_different(open_store):
    store = open_store()
    view = store.watch("revoked:")
    for key in WATCHED_KEYS[::2]:
        store.add("revoked:" + key, 60, watched=30)
    for n, key in enumerate(WATCHED_KEYS):
        assert view.contains(key) is (n % 2 == 0), repr(key)
    longest = "x" * (MAX_KEY_BYTES - len("revoked:"))
    store.add("revoked:" + longest, 60, watched=30)
    assert view.contains(longest) and not view.contains(longest[1:])
    assert store.watch("").contains("revoked:a") and store.watch("revoked:a").contains("")
    assert not store.watch("revoked:").contains("revoked:a")


@pytest.mark.parametrize(
    ("prefix", "key", "error", "message"),
    [
        ("revoked:", b"a", TypeError, "text, not bytes"),
        ("revoked:", None, TypeError, "text, not NoneType"),
        ("revoked:", "\ud800", ValueError, "surrogate"),
        ("revoked:", "x" * MAX_KEY_BYTES, ValueError, "at most 1024 bytes"),
        ("", "", ValueError, "empty"),
        (b"revoked:", "a", TypeError, "text, not bytes"),
        ("\udcff", "a", ValueError, "surrogate"),
    ],
)
def test_keys_and_prefixes_are_checked(open_store, prefix, key, error, message):
    with pytest.raises(error, match=message):
        open_store().watch(prefix).contains(key)


def test_a_key_leaves_the_watch_when_its_watch_ends(open_store):
    store = open_store()
    view = store.watch("revoked:")
    store.add("revoked:short watch", 60, watched=SHORT)
    store.add("revoked:short life", SHORT, watched=60)  # watched no longer than it lives
    store.add("revoked:long", 60, watched=60)
    assert view.contains("short watch") and view.contains("short life")
    time.sleep(2 * SHORT)
    assert not view.contains("short watch") and not view.contains("short life")
    assert store.contains("revoked:short watch")  # the entry itself lives on
    assert view.contains("long")


def test_threads_see_every_key_added_before_their_question(open_store):
    """A writer adds keys one by one and says how many it has added; readers, each asking
    in its own thread, must find every key added before they asked."""
    store, writer_store = open_store(), open_store()
    view = store.watch("revoked:")
    added, stop, keys = [0], threading.Event(), 500
    failures = []

    def write():
        for n in range(keys):
            writer_store.add(f"revoked:{n}", 60, watched=30)
            added[0] = n + 1
        stop.set()

    def read():
        while not stop.is_set():
            done = added[0]
            for n in (0, done // 2, done - 1) if done else ():
                if not view.contains(str(n)):
                    failures.append(n)

    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=read) for _ in range(4)] + [threading.Thread(target=write)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=DEADLINE)
    finally:
        sys.setswitchinterval(saved)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures
    assert all(view.contains(str(n)) for n in range(keys))


def add_and_report(url, keys, reports):
    """Another worker: adds the watched keys one by one, reporting each once it is added."""
    with store_from_url(url) as store:
        for key in keys:
            store.add("revoked:" + key, 60, watched=30)
            reports.put(key)


def test_a_watch_sees_the_adds_of_other_processes_by_the_next_question(open_store):
    store = open_store()
    view = store.watch("revoked:")
    context = multiprocessing.get_context("spawn")
    reports = context.Queue()
    keys = [f"{worker} {n}" for worker in range(2) for n in range(100)]
    workers = [
        context.Process(target=add_and_report, args=(store.url, keys[n * 100 : (n + 1) * 100], reports))
        for n in range(2)
    ]
    for worker in workers:
        worker.start()
    try:
        for _ in keys:
            key = reports.get(timeout=DEADLINE)
            assert view.contains(key), key
    finally:
        for worker in workers:
            worker.join(timeout=DEADLINE)
            worker.kill()
    assert [worker.exitcode for worker in workers] == [0, 0]


def test_a_watch_in_use_before_fork_serves_parent_and_children(open_store, path):
    """As under gunicorn --preload: the children made by fork use the view of their parent,
    each on a connection of its own, while the parent goes on using it."""
    store = open_store()
    view = store.watch("revoked:")
    store.add("revoked:parent", 60, watched=30)
    assert view.contains("parent")
    context = multiprocessing.get_context("fork")
    results = context.Queue()

    inherited = view._connection

    def child(n):
        seen = [view.contains("parent")]
        store.add(f"revoked:child {n}", 60, watched=30)
        seen += [view.contains(f"child {n}"), not view.contains("nobody")]
        results.put([*seen, view._connection is not inherited])

    with warnings.catch_warnings():
        # Python warns of fork in a process with threads; the children run only `child`.
        warnings.filterwarnings("ignore", r".*use of fork\(\) may lead to deadlocks", DeprecationWarning)
        children = [context.Process(target=child, args=(n,), daemon=True) for n in range(3)]
        for process in children:
            process.start()
    try:
        assert [results.get(timeout=DEADLINE) for _ in children] == [[True, True, True, True]] * 3
    finally:
        for process in children:
            process.join(timeout=DEADLINE)
            process.kill()
    assert [process.exitcode for process in children] == [0] * 3
    assert all(view.contains(f"child {n}") for n in range(3))
    assert sql(path, "PRAGMA integrity_check") == [("ok",)]


def test_a_table_made_again_is_read_from_its_start(open_store, path):
    """Numbers start again in a new table: the view reads it whole, and so sees its keys."""
    store = open_store()
    view = store.watch("revoked:")
    for n in range(5):
        store.add(f"revoked:{n}", 60, watched=30)
    assert view.contains("4")
    sql(path, "DROP TABLE vok_token_watched")
    open_store().close()  # makes it again
    store.add("revoked:new", 60, watched=30)
    assert view.contains("new")


def garbage_row(path):
    sql(path, "INSERT INTO vok_token_watched (key, until) VALUES ('text, not bytes', 4e9)")


def no_table(path):
    sql(path, "DROP TABLE vok_token_watched")


def no_file(path):
    for suffix in ("", "-wal", "-shm"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(f"{path}{suffix}")


@pytest.mark.parametrize(
    ("break_it", "message", "used"),
    [
        (garbage_row, "values the store does not write", True),
        (garbage_row, "values the store does not write", False),
        (no_table, "no such table", True),
        (no_table, "no such table", False),
        (no_file, "unable to open database file", False),  # and no empty database is made
    ],
)
def test_a_watch_that_cannot_read_the_store_raises_and_never_says_no(
    open_store, path, break_it, message, used
):
    store = open_store()
    view = store.watch("revoked:")
    if used:
        assert not view.contains("a")
    break_it(path)
    for _ in range(2):  # on every question, not only the first
        with pytest.raises(StoreError, match=message) as raised:
            view.contains("a")
        assert isinstance(raised.value.__cause__, sqlite3.Error)
        assert str(path) in str(raised.value)
    assert os.path.exists(path) is (break_it is not no_file)


def test_a_watch_answers_again_once_the_store_is_mended(open_store, path):
    store = open_store()
    view = store.watch("revoked:")
    garbage_row(path)
    with pytest.raises(StoreError):
        view.contains("a")
    sql(path, "DELETE FROM vok_token_watched WHERE typeof(key) = 'text'")
    store.add("revoked:a", 60, watched=30)
    assert view.contains("a")


def test_a_closed_watch_or_store_says_so(open_store):
    store = open_store()
    view = store.watch("revoked:")
    view.close()
    with pytest.raises(StoreError, match="is closed"):
        view.contains("a")
    again = store.watch("revoked:")  # a closed view is replaced
    assert again is not view and not again.contains("a")
    store.close()
    with pytest.raises(StoreError, match="is closed"):
        again.contains("a")
    with pytest.raises(StoreError, match="is closed"):
        store.watch("revoked:")


def test_a_watch_holds_about_as_many_keys_as_are_watched(open_store, monkeypatch):
    monkeypatch.setattr(sqlite_store, "PRUNE_INTERVAL", 0.0)
    store = open_store()
    view = store.watch("revoked:")
    for n in range(1000):
        store.add(f"revoked:{n}", 60, watched=1e-6)
        view.contains("x")
    store.add("revoked:live", 60, watched=30)
    assert view.contains("live")
    assert len(view._keys) <= 2


def test_keys_watched_while_a_writer_holds_the_lock_are_seen_after(open_store, path):
    """A reader never waits for the writer (WAL), nor sees its rows before they commit."""
    store = open_store(timeout=0.2)
    view = store.watch("revoked:")
    writer = sqlite3.connect(path, isolation_level=None)
    try:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("INSERT INTO vok_token_watched (key, until) VALUES (?, 4e9)", (b"revoked:a",))
        assert not view.contains("a")
        writer.execute("COMMIT")
        assert view.contains("a")
    finally:
        writer.close()


def test_a_key_watched_after_the_sweep_emptied_the_table_is_seen(open_store, path):
    """A number once read is never given again, even when its row is gone."""
    store = open_store(sweep_interval=0)
    view = store.watch("revoked:")
    store.add("revoked:gone", 60, watched=1e-6)
    assert not view.contains("gone")
    store.add("other", 60)  # sweeps the watched row
    assert sql(path, "SELECT count(*) FROM vok_token_watched") == [(0,)]
    store.add("revoked:new", 60, watched=30)
    assert view.contains("new")


def test_a_child_made_while_a_thread_of_its_parent_asks_does_not_wait_for_it(open_store):
    store = open_store()
    view = store.watch("revoked:")
    store.add("revoked:a", 60, watched=30)
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r".*use of fork\(\) may lead to deadlocks", DeprecationWarning)
        with view._lock:  # as if another thread of the parent were asking at the fork
            child = context.Process(target=lambda: results.put(view.contains("a")), daemon=True)
            child.start()
    try:
        assert results.get(timeout=DEADLINE) is True
    finally:
        child.join(timeout=DEADLINE)
        child.kill()
    assert child.exitcode == 0


def test_a_database_removed_or_replaced_while_in_use_is_never_read_as_it_was(open_store, path):
    # A deploy or an operator removes the file that running workers hold open: they must not
    # keep reading and writing the removed one while new workers use a new file.
    store = open_store()
    view = store.watch("revoked:")
    store.add("revoked:old", 60, watched=30)
    assert view.contains("old") and not view.contains("new")
    no_file(path)
    with pytest.raises(StoreError, match="unable to open database file"):
        view.contains("old")
    with pytest.raises(StoreError, match="unable to open database file"):
        store.add("revoked:lost", 60, watched=30)  # not into a new empty file
    assert not os.path.exists(path)
    replacement = open_store()  # a worker started after: it makes a new database
    replacement.add("revoked:new", 60, watched=30)
    assert view.contains("new") and not view.contains("old")
    store.add("revoked:again", 60, watched=30)  # the old worker writes into the new file
    assert replacement.contains("revoked:again") and replacement.watch("revoked:").contains("again")
