"""The store of one process: a dictionary under a lock."""

import threading
import time

from .base import Store, StoreError

#: A store holding fewer entries than this is never swept.
MIN_SWEEP_SIZE = 1024


class MemoryStore(Store):
    """Entries in this process only, for tests and for an application served by one process.

    It is thread-safe. Expired entries are dropped when met. All of them are dropped whenever
    the number held has doubled since the last sweep, so that memory follows the live
    entries. Once closed, every operation raises :class:`StoreError`: its entries are gone.
    """

    url = "memory://"

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._entries: dict[bytes, tuple[float, int]] = {}  # key: (expiry time, count)
        self._maps: dict[bytes, tuple[float, dict[bytes, bytes]]] = {}  # key: (expiry time, fields)
        self._sweep_size = MIN_SWEEP_SIZE
        self._closed = False

    def _add(self, key: bytes, ttl: float) -> bool:
        now = time.monotonic()
        with self._lock:
            if self._live(key, now) is not None:
                return False
            self._put_entry(key, now + ttl, 1, now)
            return True

    def _contains(self, key: bytes) -> bool:
        with self._lock:
            return self._live(key, time.monotonic()) is not None

    def _incr(self, key: bytes, ttl: float) -> int:
        now = time.monotonic()
        with self._lock:
            entry = self._live(key, now)
            expires, count = entry if entry is not None else (now + ttl, 0)
            self._put_entry(key, expires, count + 1, now)
            return count + 1

    def _put(self, key: bytes, ttl: float) -> None:
        now = time.monotonic()
        with self._lock:
            self._live(key, now)
            self._put_entry(key, now + ttl, 1, now)

    def _delete(self, key: bytes) -> None:
        with self._lock:
            self._live(key, time.monotonic())
            self._entries.pop(key, None)

    def _set_field(self, key: bytes, field: bytes, value: bytes, ttl: float) -> None:
        now = time.monotonic()
        with self._lock:
            fields = self._live_map(key, now)
            fields[field] = value
            self._maps[key] = (now + ttl, fields)
            self._sweep_when_due(now)

    def _fields(self, key: bytes) -> dict[str, str]:
        with self._lock:
            fields = self._live_map(key, time.monotonic())
            return {field.decode(): value.decode() for field, value in fields.items()}

    def _delete_fields(self, key: bytes, fields: list[bytes]) -> None:
        with self._lock:
            held = self._live_map(key, time.monotonic())
            for field in fields:
                held.pop(field, None)
            if not held:
                self._maps.pop(key, None)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._entries.clear()
            self._maps.clear()

    def _live(self, key: bytes, now: float) -> tuple[float, int] | None:
        """The key's entry if it has not expired; an expired one is dropped. Every operation
        starts here, under the lock."""
        if self._closed:
            raise StoreError("The memory store is closed, and its entries are gone. Make a new MemoryStore.")
        entry = self._entries.get(key)
        if entry is not None and entry[0] <= now:
            del self._entries[key]
            return None
        return entry

    def _live_map(self, key: bytes, now: float) -> dict[bytes, bytes]:
        """The fields of the key's map if it has not expired (a new dict otherwise; an expired
        map is dropped). Under the lock."""
        if self._closed:
            raise StoreError("The memory store is closed, and its entries are gone. Make a new MemoryStore.")
        entry = self._maps.get(key)
        if entry is None:
            return {}
        if entry[0] <= now:
            del self._maps[key]
            return {}
        return entry[1]

    def _put_entry(self, key: bytes, expires: float, count: int, now: float) -> None:
        self._entries[key] = (expires, count)
        self._sweep_when_due(now)

    def _sweep_when_due(self, now: float) -> None:
        """Drops every expired entry and map once the number held has doubled since the last sweep."""
        if len(self._entries) + len(self._maps) >= self._sweep_size:
            self._entries = {key: entry for key, entry in self._entries.items() if entry[0] > now}
            self._maps = {key: entry for key, entry in self._maps.items() if entry[0] > now}
            self._sweep_size = max(MIN_SWEEP_SIZE, 2 * (len(self._entries) + len(self._maps)))
