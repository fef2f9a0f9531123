"""The demo's database: one SQLite file in WAL mode, shared by every process that serves the
demo on this machine (the gunicorn workers), kept across restarts.

It holds the users, the outbox and the key ring. What the processes share besides (the
logouts, the handoff nonces used once, the login attempts) is in the demo's store: the same
file by default (``vok_token.store.SQLiteStore``, a table of its own), or a Redis server.

Each unit of work opens a connection and closes it, so no connection outlives the process
that opened it (gunicorn forks its workers). Only the key ring's version, read at every
request, keeps a connection of its process open.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
import threading
import time
from collections.abc import Iterator
from pathlib import Path

# A file made by an earlier demo has a column "session" in users (a number the logins carried,
# before the store listed each user's logins); nothing reads it, and it may stay.
_SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT PRIMARY KEY,
    password_hash TEXT NOT NULL,
    rules TEXT NOT NULL,
    profile TEXT NOT NULL,
    confirmed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS outbox (
    number INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    address TEXT NOT NULL,
    subject TEXT NOT NULL,
    link TEXT NOT NULL,
    sent_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_by_user ON outbox (user_id, number);
CREATE TABLE IF NOT EXISTS key_ring (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL,
    keys TEXT NOT NULL
);
"""

#: Seconds a writer waits for another process's write before giving up.
TIMEOUT = 10.0


def default_path() -> Path:
    """``$XDG_DATA_HOME/vok-token/demo.db``, by default ``~/.local/share/vok-token/demo.db``."""
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(data) / "vok-token" / "demo.db"


class Database:
    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(self.path))
        os.makedirs(directory, exist_ok=True)
        deadline = time.monotonic() + TIMEOUT
        with self.connect() as connection:
            while True:
                # Workers that start together each try to switch a new file to WAL; SQLite
                # answers "locked" at once to all but one, without waiting.
                try:
                    connection.execute("PRAGMA journal_mode = WAL")
                    connection.executescript(_SCHEMA)
                    break
                except sqlite3.OperationalError as error:
                    if error.sqlite_errorcode != sqlite3.SQLITE_BUSY or time.monotonic() > deadline:
                        raise
                time.sleep(0.01)
        self._reader: sqlite3.Connection | None = None
        self._reader_pid = 0
        self._reader_lock = threading.Lock()

    @contextlib.contextmanager
    def connect(self) -> Iterator[sqlite3.Connection]:
        """A connection for one unit of work; statements run as they come (no implicit BEGIN)."""
        connection = sqlite3.connect(self.path, timeout=TIMEOUT, isolation_level=None)
        try:
            yield connection
        finally:
            connection.close()

    @contextlib.contextmanager
    def transaction(self) -> Iterator[sqlite3.Connection]:
        """A connection holding the write lock until the block ends (rolled back on an error)."""
        with self.connect() as connection:
            connection.execute("BEGIN IMMEDIATE")
            try:
                yield connection
            except BaseException:
                connection.execute("ROLLBACK")
                raise
            connection.execute("COMMIT")

    def read_one(self, query: str, *parameters: object) -> tuple[object, ...] | None:
        """One row of a read on this process's open connection, for reads at every request."""
        with self._reader_lock:
            if self._reader is None or self._reader_pid != os.getpid():
                # A connection opened by the parent before a fork is never used: SQLite forbids it.
                self._reader = sqlite3.connect(
                    self.path, timeout=TIMEOUT, isolation_level=None, check_same_thread=False
                )
                self._reader_pid = os.getpid()
            row: tuple[object, ...] | None = self._reader.execute(query, parameters).fetchone()
            return row

    def close(self) -> None:
        with self._reader_lock:
            if self._reader is not None and self._reader_pid == os.getpid():
                self._reader.close()
            self._reader = None
