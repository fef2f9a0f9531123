"""The embedded store: one SQLite database file, shared by the processes of one machine."""

import contextlib
import os
import sqlite3
import threading
import time
import weakref
from collections.abc import Callable
from typing import TypeVar

from .base import Store, StoreError

_Result = TypeVar("_Result")

#: Idle connections kept per process and store. More threads at once open more, and those
#: are closed after their operation.
MAX_IDLE_CONNECTIONS = 8

#: Expired rows deleted by one sweep at most, so that a sweep holds the write lock briefly.
SWEEP_ROWS = 1000

# One row per key, the key as UTF-8 bytes (a BLOB compares byte by byte, NUL included);
# `expires` in seconds since the epoch, a clock all processes share.
_SCHEMA = """
CREATE TABLE IF NOT EXISTS vok_token_store (
    key BLOB PRIMARY KEY,
    count INTEGER NOT NULL,
    expires REAL NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS vok_token_store_expires ON vok_token_store (expires);
"""

# :key, :expires (the expiry time of a new entry), :now. Each is one statement, atomic on its own,
# except the count, read back in the counting statement's transaction.
_ADD = """
INSERT INTO vok_token_store (key, count, expires) VALUES (:key, 1, :expires)
ON CONFLICT (key) DO UPDATE SET count = 1, expires = excluded.expires WHERE expires <= :now
"""
_INCR = """
INSERT INTO vok_token_store (key, count, expires) VALUES (:key, 1, :expires)
ON CONFLICT (key) DO UPDATE SET
    count = CASE WHEN expires <= :now THEN 1 ELSE count + 1 END,
    expires = CASE WHEN expires <= :now THEN excluded.expires ELSE expires END
"""
_COUNT = "SELECT count FROM vok_token_store WHERE key = :key"
_CONTAINS = "SELECT 1 FROM vok_token_store WHERE key = :key AND expires > :now"
_DELETE = "DELETE FROM vok_token_store WHERE key = :key"
_SWEEP = f"""
DELETE FROM vok_token_store WHERE key IN
    (SELECT key FROM vok_token_store WHERE expires <= :now LIMIT {SWEEP_ROWS})
"""


class SQLiteStore(Store):
    """Entries in a table of an SQLite database file (created if absent), for the processes
    of one machine: several gunicorn workers, each with several threads.

    The database runs in WAL mode, so readers never wait for the writer; a writer waits for
    another at most ``timeout`` seconds, then the operation raises :class:`StoreError`. Each
    thread takes a connection of its process for the length of one operation; a process made
    by fork opens its own and never touches those of its parent. Expired rows are deleted
    before the first write after each ``sweep_interval`` seconds, in each process.
    """

    def __init__(
        self, path: str | os.PathLike[str], *, timeout: float = 5.0, sweep_interval: float = 60.0
    ) -> None:
        self.path = os.fspath(path)
        if self.path in ("", ":memory:"):
            raise ValueError(
                "SQLiteStore needs the path of a database file; MemoryStore keeps entries in memory"
            )
        self._connections = _Connections(self.path, timeout)
        self._sweep_interval = sweep_interval
        self._next_sweep = 0.0
        mode = self._run(_create, timeout)
        if mode != "wal":
            self.close()
            raise StoreError(f"the SQLite store {self.path!r} cannot use WAL mode (it stays in {mode!r})")

    def _add(self, key: bytes, ttl: float) -> bool:
        now = time.time()
        self._sweep_now_and_then(now)
        return self._run(_add, key, now + ttl, now)

    def _contains(self, key: bytes) -> bool:
        return self._run(_contains, key, time.time())

    def _incr(self, key: bytes, ttl: float) -> int:
        now = time.time()
        self._sweep_now_and_then(now)
        count = self._run(_incr, key, now + ttl, now)
        if type(count) is not int:
            raise StoreError(f"the SQLite store {self.path!r} holds a count that is not a whole number")
        return count

    def _delete(self, key: bytes) -> None:
        self._run(_delete, key)

    def close(self) -> None:
        self._connections.close()

    def _sweep_now_and_then(self, now: float) -> None:
        if now >= self._next_sweep:
            self._next_sweep = now + self._sweep_interval
            self._run(_sweep, now)

    def _run(self, work: Callable[..., _Result], *args: object) -> _Result:
        """``work(connection, *args)`` on a connection of this process that no other thread
        uses meanwhile. SQLite's errors become StoreError, and their connection is closed,
        which rolls back what it began."""
        connection = None
        try:
            connection = self._connections.take()
            result = work(connection, *args)
        except BaseException as error:
            if connection is not None:
                with contextlib.suppress(sqlite3.Error):
                    connection.close()
            if isinstance(error, sqlite3.Error):
                raise StoreError(
                    f"the SQLite store {self.path!r} failed: {error}{_hint(self.path)}"
                ) from error
            raise
        self._connections.give_back(connection)
        return result


# The work of each operation, on one connection.


def _create(connection: sqlite3.Connection, timeout: float) -> object:
    """Switches the database to WAL mode and creates the table; returns the journal mode.

    Processes that open a new database at once (workers starting together) each try the
    switch, and SQLite answers "database is locked" at once to all but one, without waiting:
    they try again until ``timeout``."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            (mode,) = connection.execute("PRAGMA journal_mode = WAL").fetchone()
            connection.executescript(_SCHEMA)
            return mode
        except sqlite3.OperationalError as error:
            if error.sqlite_errorcode != sqlite3.SQLITE_BUSY or time.monotonic() >= deadline:
                raise
        time.sleep(0.01)


def _add(connection: sqlite3.Connection, key: bytes, expires: float, now: float) -> bool:
    return connection.execute(_ADD, {"key": key, "expires": expires, "now": now}).rowcount == 1


def _contains(connection: sqlite3.Connection, key: bytes, now: float) -> bool:
    return connection.execute(_CONTAINS, {"key": key, "now": now}).fetchone() is not None


def _incr(connection: sqlite3.Connection, key: bytes, expires: float, now: float) -> object:
    connection.execute("BEGIN IMMEDIATE")  # the write lock, before the count is read
    connection.execute(_INCR, {"key": key, "expires": expires, "now": now})
    (count,) = connection.execute(_COUNT, {"key": key}).fetchone()
    connection.execute("COMMIT")
    return count


def _delete(connection: sqlite3.Connection, key: bytes) -> None:
    connection.execute(_DELETE, {"key": key})


def _sweep(connection: sqlite3.Connection, now: float) -> None:
    connection.execute(_SWEEP, {"now": now})


class _Connections:
    """The open connections of this process to one database, idle ones kept for the next
    operation of any thread."""

    def __init__(self, path: str, timeout: float) -> None:
        self.path = path
        self.timeout = timeout
        self.lock = threading.Lock()
        self.idle: list[sqlite3.Connection] = []
        self.closed = False
        _ALL_CONNECTIONS.add(self)

    def take(self) -> sqlite3.Connection:
        with self.lock:
            if self.closed:
                raise StoreError(f"the SQLite store {self.path!r} is closed")
            if self.idle:
                return self.idle.pop()
        # Statements run as they come (no implicit BEGIN); the lock is shared between threads.
        connection = sqlite3.connect(
            self.path, timeout=self.timeout, isolation_level=None, check_same_thread=False
        )
        try:
            # In WAL mode a commit is durable once the log is written; a power cut (not a
            # crash of the process) may lose the last ones. With synchronous = FULL each write
            # would wait for the disk (milliseconds rather than microseconds).
            connection.execute("PRAGMA synchronous = NORMAL")
        except BaseException:
            connection.close()
            raise
        return connection

    def give_back(self, connection: sqlite3.Connection) -> None:
        with self.lock:
            if not self.closed and len(self.idle) < MAX_IDLE_CONNECTIONS:
                self.idle.append(connection)
                return
        connection.close()

    def close(self) -> None:
        with self.lock:
            self.closed = True
            idle, self.idle = self.idle, []
        for connection in idle:
            connection.close()

    def forget_after_fork(self) -> None:
        """In a child made by fork: the parent's connections are left alone, neither used nor
        closed. SQLite forbids carrying a connection across fork: the child would act on the
        parent's record of the locks it holds."""
        _INHERITED.extend(self.idle)
        self.idle = []
        self.lock = threading.Lock()


def _hint(path: str) -> str:
    if os.path.isdir(path):
        return " (that is a directory)"
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(directory):
        return f" (the directory {directory!r} does not exist)"
    if not os.path.isdir(directory):
        return f" ({directory!r} is not a directory)"
    return ""


_ALL_CONNECTIONS: "weakref.WeakSet[_Connections]" = weakref.WeakSet()
_INHERITED: list[sqlite3.Connection] = []


def _after_fork_in_child() -> None:
    for connections in list(_ALL_CONNECTIONS):
        connections.forget_after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)
