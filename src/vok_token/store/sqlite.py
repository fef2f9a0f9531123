"""The embedded store: one SQLite database file, shared by the processes of one machine."""

import contextlib
import os
import re
import sqlite3
import threading
import time
import urllib.parse
import weakref
from collections.abc import Callable
from typing import Protocol, TypeVar

from vok_token import logger

from .base import Store, StoreError, StoreReport, Watch, encoded_key

_Result = TypeVar("_Result")

#: Idle connections kept per process and store. More threads at once open more, and those
#: are closed after their operation.
MAX_IDLE_CONNECTIONS = 8

#: Expired rows of each table that every write deletes at most, in its own transaction: the
#: tables of entries for a write of an entry, the table of maps for a write of a field. A
#: write adds one row to a table at most, so expired rows go four times as fast as any flood
#: of writes brings rows in, and a backlog shrinks by three rows with each write. Deleting
#: four costs a write about as much as deleting two (the same pages), a third of a write.
SWEEP_ROWS_PER_WRITE = 4

#: Expired rows of each table deleted at most by the first write after each
#: ``sweep_interval``, which clears what a flood left behind once the writes slow down.
SWEEP_ROWS = 1000

#: Seconds between two passes of a view over the keys it holds, to drop those whose watch
#: has ended.
PRUNE_INTERVAL = 60.0

#: Seconds between two questions of a view to SQLite whether anything changed, in each
#: process: a logout recorded by another process is seen this long after at most. Each
#: question costs a read transaction (a few µs, more when the caches are cold), which the
#: requests of a busy worker share.
WATCH_INTERVAL = 0.001

# The entries, one row per key, the key as UTF-8 bytes (a BLOB compares byte by byte, NUL
# included); `expires` in seconds since the epoch, a clock all processes share. The watched
# keys, one row per add with `watched`, until the end of their watch: `seq` numbers the rows
# in the order of their commits (one writer at a time), so a view reads only the rows past
# the last it has seen. AUTOINCREMENT never gives a number twice, not even that of the
# highest row once it is deleted. The maps, one row per field: every row of a map has the
# map's expiry time, which each set moves for all of them, so a map expires whole and the
# sweep deletes its rows as it deletes entries. Every statement may run in several processes
# at once.
_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS vok_token_store (
        key BLOB PRIMARY KEY,
        count INTEGER NOT NULL,
        expires REAL NOT NULL
    ) WITHOUT ROWID""",
    "CREATE INDEX IF NOT EXISTS vok_token_store_expires ON vok_token_store (expires)",
    """CREATE TABLE IF NOT EXISTS vok_token_watched (
        seq INTEGER PRIMARY KEY AUTOINCREMENT,
        key BLOB NOT NULL,
        until REAL NOT NULL
    )""",
    "CREATE INDEX IF NOT EXISTS vok_token_watched_until ON vok_token_watched (until)",
    """CREATE TABLE IF NOT EXISTS vok_token_maps (
        key BLOB NOT NULL,
        field BLOB NOT NULL,
        value BLOB NOT NULL,
        expires REAL NOT NULL,
        PRIMARY KEY (key, field)
    ) WITHOUT ROWID""",
    "CREATE INDEX IF NOT EXISTS vok_token_maps_expires ON vok_token_maps (expires)",
)
_IS_NEW = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vok_token_store'"

# :key, :expires (the expiry time of a new entry), :now.
_ADD = """
INSERT INTO vok_token_store (key, count, expires) VALUES (:key, 1, :expires)
ON CONFLICT (key) DO UPDATE SET count = 1, expires = excluded.expires WHERE expires <= :now
"""
_PUT = """
INSERT INTO vok_token_store (key, count, expires) VALUES (:key, 1, :expires)
ON CONFLICT (key) DO UPDATE SET count = 1, expires = excluded.expires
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
_WATCH = "INSERT INTO vok_token_watched (key, until) VALUES (:key, :until)"
# :key, :field, :value, :expires (the map's new expiry time), :now.
_SET_FIELD = (
    "DELETE FROM vok_token_maps WHERE key = :key AND expires <= :now",  # an expired map starts empty
    """INSERT INTO vok_token_maps (key, field, value, expires) VALUES (:key, :field, :value, :expires)
    ON CONFLICT (key, field) DO UPDATE SET value = excluded.value, expires = excluded.expires""",
    "UPDATE vok_token_maps SET expires = :expires WHERE key = :key AND expires != :expires",
)
_FIELDS = "SELECT field, value FROM vok_token_maps WHERE key = :key AND expires > :now"
_DELETE_FIELD = "DELETE FROM vok_token_maps WHERE key = :key AND field = :field"
# The sweeps of expired rows: of the tables a write of each kind adds to.
_SWEEP_ENTRIES = (
    """DELETE FROM vok_token_store WHERE key IN
        (SELECT key FROM vok_token_store WHERE expires <= :now LIMIT :rows)""",
    """DELETE FROM vok_token_watched WHERE seq IN
        (SELECT seq FROM vok_token_watched WHERE until <= :now LIMIT :rows)""",
)
_SWEEP_MAPS = (
    """DELETE FROM vok_token_maps WHERE (key, field) IN
        (SELECT key, field FROM vok_token_maps WHERE expires <= :now LIMIT :rows)""",
)
_WATCHED_SINCE = "SELECT seq, key, until FROM vok_token_watched WHERE seq > :seen ORDER BY seq"
_DATA_VERSION = "PRAGMA data_version"
# The highest number the table of watched rows has given, 0 before its first row.
_LAST_SEQ = "SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = 'vok_token_watched'"
# Names every table, so that a database without one of them fails the check.
_CHECK = """
SELECT sqlite_version(), (SELECT journal_mode FROM pragma_journal_mode()),
    (SELECT count(*) FROM vok_token_store WHERE key = x''),
    (SELECT count(*) FROM vok_token_watched WHERE seq = 0),
    (SELECT count(*) FROM vok_token_maps WHERE key = x'')
"""

# File systems on which the database is lost at reboot, or on which SQLite's locks may fail.
_IN_MEMORY_FILE_SYSTEMS = {"tmpfs", "ramfs"}
_NETWORK_FILE_SYSTEMS = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs"}


class SQLiteStore(Store):
    """Entries, and the fields of maps, in tables of an SQLite database file.

    It serves the processes of one machine, such as several gunicorn workers with several
    threads each. The file is created if absent, and named in a warning on the logger
    ``"vok_token"``. The database runs in WAL mode, so readers never wait for the writer.
    Each thread takes a connection of its process for the length of one operation. A
    process made by fork opens its own, and never touches those of its parent.

    Each write deletes a few expired rows in its own transaction: :data:`SWEEP_ROWS_PER_WRITE`
    of each table it writes to. The first write after each ``sweep_interval`` deletes more of
    every table (:data:`SWEEP_ROWS`), in each process.

    :param path: The database file, made absolute at once against the working directory.
    :param timeout: Seconds a writer waits for another, before the operation raises
        :class:`StoreError`.
    :param sweep_interval: Seconds between the larger sweeps.
    :param watch_interval: Seconds a :meth:`watch` view answers from memory before it
        asks SQLite again.
    :raises StoreError: The database cannot be opened, or cannot use WAL mode.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        timeout: float = 5.0,
        sweep_interval: float = 60.0,
        watch_interval: float = WATCH_INTERVAL,
    ) -> None:
        path = os.fspath(path)
        if not isinstance(path, str):
            raise TypeError(
                f"The path of an SQLite store is text or a path object, not {type(path).__name__}."
            )
        if path in ("", ":memory:"):
            raise ValueError(
                "SQLiteStore needs the path of a database file. Use MemoryStore to keep entries in memory."
            )
        if "\x00" in path:
            raise ValueError(
                "The path of an SQLite store holds a NUL character, which no file name has. Remove it."
            )
        self.path = os.path.abspath(path)
        self.url = "sqlite:///" + urllib.parse.quote(self.path, safe="/")
        self._timeout = timeout
        self._connections = _Connections(self.path, timeout)
        self._sweep_interval = sweep_interval
        self._watch_interval = watch_interval
        self._next_sweep = 0.0
        self._lock = threading.Lock()
        self._watches: dict[str, _SQLiteWatch] = {}
        _AFTER_FORK.add(self)
        mode, created = self._run(_create, timeout)
        if mode != "wal":
            self.close()
            raise StoreError(
                f"The SQLite store {self.path!r} cannot use WAL mode (it stays in {mode!r}). Put the database on a file system that allows it."
            )
        if created:
            logger.warning(
                "The store created the SQLite database %r. If you meant an existing one, check the "
                "store's URL: sqlite:///relative.db is relative (to the application's instance "
                "folder), sqlite:////absolute.db absolute.",
                self.path,
            )

    def watch(self, prefix: str) -> Watch:
        """The view of ``prefix`` for this process, one for each prefix and store.

        The view keeps a connection of its own. A question ``watch_interval`` seconds or more
        after the last one asks SQLite whether any connection has committed since
        (``PRAGMA data_version``, a few microseconds). Only then does it read the watched rows
        added since. A watched add in this process is in its views of the same file at once.

        :param prefix: The start of the keys the view holds.
        """
        if not isinstance(prefix, str):
            raise TypeError(f"A watched prefix is text, not {type(prefix).__name__}.")
        with self._lock:
            if self._connections.closed:
                raise StoreError(f"The SQLite store {self.path!r} is closed. Open a new SQLiteStore.")
            view = self._watches.get(prefix)
            if view is None or view.closed:
                view = self._watches[prefix] = _SQLiteWatch(
                    self.path, self._timeout, prefix, self._watch_interval
                )
            return view

    def check(self) -> StoreReport:
        start = time.perf_counter()
        version, mode = self._run(_check)
        latency = time.perf_counter() - start
        facts = {"version": str(version), "journal_mode": str(mode), "path": self.path}
        warnings = []
        if mode != "wal":
            warnings.append(
                f"The database is in journal mode {mode!r}, which another program set: writers then "
                "hold back readers. Open the store again to return it to WAL mode."
            )
        file_system = _file_system(self.path)
        if file_system is not None:
            facts["file_system"] = file_system
        if file_system in _IN_MEMORY_FILE_SYSTEMS:
            warnings.append(
                f"The database is on a {file_system} file system, which forgets it at reboot, and with it "
                "every logout. Put the file on a disk, such as sqlite:////var/lib/myapp/logins.db."
            )
        elif file_system in _NETWORK_FILE_SYSTEMS:
            warnings.append(
                f"The database is on a {file_system} network file system, whose locks SQLite cannot trust: "
                "it may be corrupted. Put the file on a local disk, or use Redis for many hosts."
            )
        return StoreReport(self.url, latency, facts, tuple(warnings))

    def _add(self, key: bytes, ttl: float) -> bool:
        now = time.time()
        return self._run(_add, key, now + ttl, now, self._sweep_rows(now), None)

    def _add_watched(self, key: bytes, ttl: float, watched: float) -> bool:
        now = time.time()
        added = self._run(_add, key, now + ttl, now, self._sweep_rows(now), now + watched)
        for view in list(_VIEWS):  # every view of this process on the file sees it at once
            if view.path == self.path:
                view.note(key, now + watched)
        return added

    def _put(self, key: bytes, ttl: float) -> None:
        now = time.time()
        self._run(_put, key, now + ttl, now, self._sweep_rows(now))

    def _contains(self, key: bytes) -> bool:
        return self._run(_contains, key, time.time())

    def _incr(self, key: bytes, ttl: float) -> int:
        now = time.time()
        count = self._run(_incr, key, now + ttl, now, self._sweep_rows(now))
        if type(count) is not int:
            raise StoreError(
                f"The SQLite store {self.path!r} holds a count that is not a whole number, which it never writes. Check what else writes to the database."
            )
        return count

    def _delete(self, key: bytes) -> None:
        self._run(_delete, key)

    def _set_field(self, key: bytes, field: bytes, value: bytes, ttl: float) -> None:
        now = time.time()
        self._run(_set_field, key, field, value, now + ttl, now, self._sweep_rows(now))

    def _fields(self, key: bytes) -> dict[str, str]:
        return self._run(_fields, key, time.time())

    def _delete_fields(self, key: bytes, fields: list[bytes]) -> None:
        self._run(_delete_fields, key, fields)

    def close(self) -> None:
        with self._lock:
            views, self._watches = list(self._watches.values()), {}
        for view in views:
            view.close()
        self._connections.close()

    def forget_after_fork(self) -> None:
        """Gives a child made by fork a lock of its own; ``os.register_at_fork`` calls it there."""
        self._lock = threading.Lock()

    def _sweep_rows(self, now: float) -> int:
        """The expired rows of each table that the write at ``now`` deletes at most."""
        if now >= self._next_sweep:
            self._next_sweep = now + self._sweep_interval
            return SWEEP_ROWS
        return SWEEP_ROWS_PER_WRITE

    def _run(self, work: Callable[..., _Result], *args: object) -> _Result:
        """``work(connection, *args)`` on a connection of this process that no other thread
        uses meanwhile. SQLite's errors become StoreError, and their connection is closed,
        which rolls back what it began."""
        connection, file = None, None
        try:
            connection, file = self._connections.take()
            result = work(connection, *args)
        except BaseException as error:
            if connection is not None:
                with contextlib.suppress(sqlite3.Error):
                    connection.close()
            if isinstance(error, sqlite3.Error):
                raise StoreError(
                    f"The SQLite store {self.path!r} failed: {error}{_hint(self.path)}."
                ) from error
            raise
        self._connections.give_back(connection, file)
        return result


class _SQLiteWatch(Watch):
    """The watched keys under a prefix, as this process last read them: key -> the end of its
    watch. Every question first asks its own connection for ``PRAGMA data_version``, which
    changes whenever another connection commits, and when it changed reads the rows past the
    last one seen. The lock makes each question see the view whole; the rows are read under
    it, once for all the threads waiting."""

    def __init__(self, path: str, timeout: float, prefix: str, interval: float = 0.0) -> None:
        try:
            self._prefix = prefix.encode()
        except UnicodeEncodeError:
            raise ValueError(
                "A watched prefix must be valid Unicode text, and this one holds a lone surrogate."
            ) from None
        self.prefix = prefix
        self.path = path
        self.timeout = timeout
        self.interval = interval
        self._next_check = 0.0
        _VIEWS.add(self)
        self.closed = False
        self._lock = threading.Lock()
        self._connection: sqlite3.Connection | None = None
        self._held: list[sqlite3.Connection] = []  # the connection, for a view dropped unclosed
        weakref.finalize(self, _close_quietly, self._held)
        self._file: tuple[int, int] | None = None  # the file the connection reads
        self._asking: sqlite3.Cursor
        self._version: object = None
        self._seen = 0
        self._keys: dict[bytes, float] = {}
        self._next_prune = 0.0
        _AFTER_FORK.add(self)

    def contains(self, key: str) -> bool:
        if not isinstance(key, str):
            raise TypeError(f"A store key is text, not {type(key).__name__}.")
        encoded = encoded_key(self.prefix + key)
        now = time.monotonic()
        with self._lock:
            try:
                if now >= self._next_check or self._connection is None:
                    if self._connection is not None and _identity(self.path) != self._file:
                        self._forget()  # the file was removed or replaced: read the one there now
                    connection = self._connection or self._open()
                    (version,) = self._asking.execute(_DATA_VERSION).fetchone()
                    if version != self._version:
                        self._catch_up(connection)
                        self._version = version
                    self._next_check = now + self.interval
            except BaseException as error:
                self._forget()
                if isinstance(error, sqlite3.Error):
                    raise StoreError(
                        f"The SQLite store {self.path!r} failed: {error}{_hint(self.path)}."
                    ) from error
                raise
            until = self._keys.get(encoded)
        return until is not None and until > time.time()

    def note(self, key: bytes, until: float) -> None:
        """A watched add of this process, seen at once."""
        if key.startswith(self._prefix):
            with self._lock:
                if until > self._keys.get(key, 0.0):
                    self._keys[key] = until

    def close(self) -> None:
        with self._lock:
            self.closed = True
            self._forget()

    def forget_after_fork(self) -> None:
        """In a child made by fork: starts afresh at the first question, on a connection of its own."""
        if self._connection is not None:
            _INHERITED.append(self._connection)
            self._connection = None
            self._held.clear()
        self._lock = threading.Lock()
        self._forget()

    def _open(self) -> sqlite3.Connection:
        if self.closed:
            raise StoreError(
                f"The watch of the SQLite store {self.path!r} is closed. Ask the store's watch() for a new one."
            )
        # mode=rw: a database that has gone is an error, not a new empty file.
        connection = _connect(self.path, self.timeout, "rw", "PRAGMA query_only = ON")
        self._connection = connection
        self._held[:] = [connection]
        self._file = _identity(self.path)
        self._asking = connection.cursor()  # kept: one cursor less to make on every question
        return connection

    def _catch_up(self, connection: sqlite3.Connection) -> None:
        now = time.time()
        (last,) = connection.execute(_LAST_SEQ).fetchone()
        if type(last) is not int:
            raise sqlite3.DatabaseError("the numbers of the watched rows are not whole numbers")
        if last < self._seen:
            # The table was made again (by hand, or from a copy): its numbers start again.
            self._seen, self._keys = 0, {}
        keys, prefix = self._keys, self._prefix
        for seq, key, until in connection.execute(_WATCHED_SINCE, {"seen": self._seen}):
            if type(seq) is not int or type(key) is not bytes or type(until) is not float:
                raise sqlite3.DatabaseError("a watched row holds values the store does not write")
            if until > now and key.startswith(prefix) and until > keys.get(key, 0.0):
                keys[key] = until
            self._seen = seq
        if now >= self._next_prune:
            self._next_prune = now + PRUNE_INTERVAL
            self._keys = {key: until for key, until in keys.items() if until > now}

    def _forget(self) -> None:
        """Drops the connection and what it read: the next question reads everything again."""
        if self._connection is not None:
            with contextlib.suppress(sqlite3.Error):
                self._connection.close()
            self._connection = None
            self._held.clear()
        self._version = None
        self._next_check = 0.0
        self._seen = 0
        self._keys = {}


# The work of each operation, on one connection.


def _create(connection: sqlite3.Connection, timeout: float) -> tuple[object, bool]:
    """Switches the database to WAL mode and creates the tables; returns the journal mode,
    and whether this call created the table of entries (a new database).

    Processes that open a new database at once (workers starting together) each try the
    switch, and SQLite answers "database is locked" at once to all but one, without waiting:
    they try again until ``timeout``."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            (mode,) = connection.execute("PRAGMA journal_mode = WAL").fetchone()
            connection.execute("BEGIN IMMEDIATE")
            created = connection.execute(_IS_NEW).fetchone() is None
            for statement in _SCHEMA:
                connection.execute(statement)
            connection.execute("COMMIT")
            return mode, created
        except sqlite3.OperationalError as error:
            if connection.in_transaction:
                connection.execute("ROLLBACK")
            if error.sqlite_errorcode != sqlite3.SQLITE_BUSY or time.monotonic() >= deadline:
                raise
        time.sleep(0.01)


def _sweep(connection: sqlite3.Connection, now: float, rows: int, maps: bool = False) -> None:
    """Deletes at most ``rows`` expired rows of each table that the write adds to (the maps'
    with ``maps``), and of every table at the sweep after each interval."""
    statements: tuple[str, ...] = _SWEEP_MAPS if maps else _SWEEP_ENTRIES
    if rows >= SWEEP_ROWS:
        statements = _SWEEP_ENTRIES + _SWEEP_MAPS
    for statement in statements:
        connection.execute(statement, {"now": now, "rows": rows})


def _add(
    connection: sqlite3.Connection, key: bytes, expires: float, now: float, rows: int, until: float | None
) -> bool:
    connection.execute("BEGIN IMMEDIATE")
    added = connection.execute(_ADD, {"key": key, "expires": expires, "now": now}).rowcount == 1
    if until is not None:
        # Whether or not the key was there: its watch lasts from now on.
        connection.execute(_WATCH, {"key": key, "until": until})
    _sweep(connection, now, rows)
    connection.execute("COMMIT")
    return added


def _put(connection: sqlite3.Connection, key: bytes, expires: float, now: float, rows: int) -> None:
    connection.execute("BEGIN IMMEDIATE")
    connection.execute(_PUT, {"key": key, "expires": expires})
    _sweep(connection, now, rows)
    connection.execute("COMMIT")


def _contains(connection: sqlite3.Connection, key: bytes, now: float) -> bool:
    return connection.execute(_CONTAINS, {"key": key, "now": now}).fetchone() is not None


def _incr(connection: sqlite3.Connection, key: bytes, expires: float, now: float, rows: int) -> object:
    connection.execute("BEGIN IMMEDIATE")  # the write lock, before the count is read
    connection.execute(_INCR, {"key": key, "expires": expires, "now": now})
    (count,) = connection.execute(_COUNT, {"key": key}).fetchone()
    _sweep(connection, now, rows)
    connection.execute("COMMIT")
    return count


def _delete(connection: sqlite3.Connection, key: bytes) -> None:
    connection.execute(_DELETE, {"key": key})


def _set_field(
    connection: sqlite3.Connection,
    key: bytes,
    field: bytes,
    value: bytes,
    expires: float,
    now: float,
    rows: int,
) -> None:
    connection.execute("BEGIN IMMEDIATE")
    parameters = {"key": key, "field": field, "value": value, "expires": expires, "now": now}
    for statement in _SET_FIELD:
        connection.execute(statement, parameters)
    _sweep(connection, now, rows, maps=True)
    connection.execute("COMMIT")


def _fields(connection: sqlite3.Connection, key: bytes, now: float) -> dict[str, str]:
    # One statement: a snapshot of the map as one commit left it.
    fields = {}
    for field, value in connection.execute(_FIELDS, {"key": key, "now": now}):
        if type(field) is not bytes or type(value) is not bytes:
            raise sqlite3.DatabaseError("a row of a map holds values the store does not write")
        try:
            fields[field.decode()] = value.decode()
        except UnicodeDecodeError as error:
            raise sqlite3.DatabaseError("a row of a map holds text that is not UTF-8") from error
    return fields


def _delete_fields(connection: sqlite3.Connection, key: bytes, fields: list[bytes]) -> None:
    connection.execute("BEGIN IMMEDIATE")
    connection.executemany(_DELETE_FIELD, [{"key": key, "field": field} for field in fields])
    connection.execute("COMMIT")


def _check(connection: sqlite3.Connection) -> tuple[object, object]:
    version, mode, *_ = connection.execute(_CHECK).fetchone()
    return version, mode


class _Connections:
    """The open connections of this process to one database, idle ones kept for the next
    operation of any thread. The first one creates the file; once the file is removed or
    replaced (a deploy, an operator), those on the old one are closed as they come back, and
    new ones open the file that is there, or fail where none is: never a removed file that
    the other processes no longer see."""

    def __init__(self, path: str, timeout: float) -> None:
        self.path = path
        self.timeout = timeout
        self.lock = threading.Lock()
        # One list for the store's life: a store dropped without close() closes them (which
        # also keeps Python from warning of unclosed databases).
        self.idle: list[sqlite3.Connection] = []
        weakref.finalize(self, _close_quietly, self.idle)
        self.file: tuple[int, int] | None = None  # the file of the idle connections
        self.opened = False  # whether a connection was ever opened (and the file made)
        self.closed = False
        _AFTER_FORK.add(self)

    def take(self) -> tuple[sqlite3.Connection, tuple[int, int] | None]:
        """A connection, and the file it was opened on, for ``give_back``."""
        file = _identity(self.path)
        with self.lock:
            if self.closed:
                raise StoreError(f"The SQLite store {self.path!r} is closed. Open a new SQLiteStore.")
            stale: list[sqlite3.Connection] = []
            if file != self.file:
                stale = self.idle[:]
                self.idle.clear()
            elif self.idle:
                return self.idle.pop(), file
            self.file, opened = file, self.opened
        for connection in stale:
            with contextlib.suppress(sqlite3.Error):
                connection.close()
        # mode=rw once the database was opened: a file that has gone is an error, not a new
        # empty file. In WAL mode a commit is durable once the log is written; a power cut
        # (not a crash of the process) may lose the last ones. With synchronous = FULL each
        # write would wait for the disk (milliseconds rather than microseconds).
        connection = _connect(
            self.path, self.timeout, "rw" if opened else "rwc", "PRAGMA synchronous = NORMAL"
        )
        if not opened:  # this connection may have made the file
            with self.lock:
                self.opened = True
                file = self.file = _identity(self.path)
        return connection, file

    def give_back(self, connection: sqlite3.Connection, file: tuple[int, int] | None) -> None:
        with self.lock:
            if not self.closed and file == self.file and len(self.idle) < MAX_IDLE_CONNECTIONS:
                self.idle.append(connection)
                return
        connection.close()

    def close(self) -> None:
        with self.lock:
            self.closed = True
            idle = self.idle[:]
            self.idle.clear()
        for connection in idle:
            connection.close()

    def forget_after_fork(self) -> None:
        """In a child made by fork: the parent's connections are left alone, neither used nor
        closed. SQLite forbids carrying a connection across fork: the child would act on the
        parent's record of the locks it holds."""
        _INHERITED.extend(self.idle)
        self.idle.clear()
        self.lock = threading.Lock()


def _identity(path: str) -> tuple[int, int] | None:
    """The file at ``path``, as its device and inode numbers; None where there is none."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino


def _close_quietly(connections: list[sqlite3.Connection]) -> None:
    for connection in connections:
        with contextlib.suppress(sqlite3.Error):
            connection.close()
    connections.clear()


def _connect(path: str, timeout: float, mode: str, pragma: str) -> sqlite3.Connection:
    """A connection to the database file at ``path`` (``mode`` "rw": it must exist; "rwc":
    made if absent), running statements as they come (no implicit BEGIN), usable by any
    thread under the caller's lock, with ``pragma`` run first."""
    uri = f"file:{urllib.parse.quote(path)}?mode={mode}"
    connection = sqlite3.connect(
        uri, uri=True, timeout=timeout, isolation_level=None, check_same_thread=False
    )
    try:
        connection.execute(pragma)
    except BaseException:
        connection.close()
        raise
    return connection


def _hint(path: str) -> str:
    if os.path.isdir(path):
        return " (that is a directory)"
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(directory):
        return f" (the directory {directory!r} does not exist)"
    if not os.path.isdir(directory):
        return f" ({directory!r} is not a directory)"
    effective = os.access in os.supports_effective_ids
    if not os.access(directory, os.W_OK | os.X_OK, effective_ids=effective):
        # SQLite makes its -wal and -shm files beside the database.
        return (
            f" (this process may not write in the directory {directory!r}: give its user that "
            "right, or put the database in a directory it may write in)"
        )
    return ""


def _file_system(path: str) -> str | None:
    """The type of the file system that holds ``path``, from Linux's table of mounts (the
    last mount on the longest mount point above the file); None elsewhere."""
    try:
        with open("/proc/self/mounts", encoding="utf-8", errors="replace") as mounts:
            table = mounts.read().splitlines()
    except OSError:
        return None
    real, longest, kind = os.path.realpath(path), -1, None
    for line in table:
        fields = line.split(" ")
        if len(fields) < 3:
            continue
        point = re.sub(r"\\([0-7]{3})", lambda octal: chr(int(octal[1], 8)), fields[1])
        if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) >= longest:
            longest, kind = len(point), fields[2]
    return kind


class _Forkable(Protocol):
    def forget_after_fork(self) -> None: ...


_AFTER_FORK: "weakref.WeakSet[_Forkable]" = weakref.WeakSet()
_VIEWS: "weakref.WeakSet[_SQLiteWatch]" = weakref.WeakSet()
_INHERITED: list[sqlite3.Connection] = []


def _after_fork_in_child() -> None:
    for forkable in list(_AFTER_FORK):
        forkable.forget_after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)
