"""The interface every store offers, and the checks of what callers pass to it."""

import abc
import dataclasses
import time
from collections.abc import Iterable
from types import TracebackType
from typing import Self

#: The longest key, in bytes of its UTF-8 form. Callers that build keys from long or
#: outside values (user names, addresses) hash them first, so that every key has a fixed size.
MAX_KEY_BYTES = 1024

#: The longest lifetime of an entry, in seconds: about 68 years.
MAX_TTL = 2.0**31

#: The longest value of a map's field, in bytes of its UTF-8 form.
MAX_VALUE_BYTES = 4096


class StoreError(Exception):
    """The store could not answer: its server is down, too slow, or answered something that
    makes no sense. The backend's own exception is the ``__cause__``. Callers treat the
    question as unanswered and refuse what depended on it."""


class Store(abc.ABC):
    """A set of text keys whose entries expire, shared by every process that opens the same
    store.

    Each entry is a counter with an expiry time. ``add`` records a key with the count 1 when it
    is absent or expired, ``incr`` counts it up (creating it with 1), and both leave the expiry
    time of a live entry where it is: an entry lives ``ttl`` seconds from its creation.
    A key may instead hold a map of text fields to text values, which expires whole
    (:meth:`set_field`, :meth:`fields`, :meth:`delete_fields`). Callers keep the two apart
    with distinct key prefixes: what a counter's call does to a map's key, or the reverse,
    is undefined. Every operation is atomic across threads and, for the shared backends,
    across processes.

    A key is any non-empty text of at most :data:`MAX_KEY_BYTES` UTF-8 bytes; NUL, line
    breaks and other characters are kept as they are, and keys that differ in any way are
    different keys. A ttl is a positive, finite number of seconds, at most :data:`MAX_TTL`.
    Anything else raises ``ValueError`` (``TypeError`` for a value that is not text or a
    number) before the store is asked. Every failure of the store raises :class:`StoreError`.
    """

    #: The store as messages name it: its URL, with any password left out.
    url: str = "custom store"

    def add(self, key: str, ttl: float, *, watched: float = 0.0) -> bool:
        """Records ``key`` for ``ttl`` seconds if it is absent or expired. True when this call
        recorded it: of many callers racing on one key, in any process, exactly one wins.

        With ``watched`` (seconds, at most ``ttl``), every :meth:`watch` of a prefix of
        ``key``, in any process, sees the key for at least that long from now."""
        checked = checked_ttl(ttl)
        if watched:
            return self._add_watched(encoded_key(key), checked, min(checked_ttl(watched), checked))
        return self._add(encoded_key(key), checked)

    def put(self, key: str, ttl: float) -> None:
        """Records ``key`` for ``ttl`` seconds from now, whether it was there or not: a live
        entry's expiry time moves, and its count starts again at 1."""
        self._put(encoded_key(key), checked_ttl(ttl))

    def contains(self, key: str) -> bool:
        """Whether ``key`` is recorded and not expired."""
        return self._contains(encoded_key(key))

    def incr(self, key: str, ttl: float) -> int:
        """Adds one to the count of ``key`` and returns the new count. An absent or expired
        key starts again at 1 and expires ``ttl`` seconds later; counting does not move that
        time."""
        return self._incr(encoded_key(key), checked_ttl(ttl))

    def delete(self, key: str) -> None:
        """Forgets ``key``; nothing happens when it is absent."""
        self._delete(encoded_key(key))

    def set_field(self, key: str, field: str, value: str, ttl: float) -> None:
        """Sets ``field`` of the map ``key`` to ``value``, creating the map where it is absent
        or expired; the whole map then expires ``ttl`` seconds from now.

        Maps are a separate use of keys: a key used as a map is never used as a counter, and
        using one as the other is undefined. A field is checked as a key is; a value is text
        of at most :data:`MAX_VALUE_BYTES` UTF-8 bytes."""
        self._set_field(encoded_key(key), encoded_key(field), encoded_value(value), checked_ttl(ttl))

    def fields(self, key: str) -> dict[str, str]:
        """The fields of the map ``key`` and their values; empty where it is absent or expired."""
        return self._fields(encoded_key(key))

    def delete_fields(self, key: str, fields: Iterable[str]) -> None:
        """Removes ``fields`` from the map ``key``; fields it lacks are ignored, and a map left
        empty is gone. ``fields`` is a collection of field names, such as a list; a single
        text raises ``TypeError``."""
        encoded_map = encoded_key(key)
        if isinstance(fields, str):
            raise TypeError("delete_fields takes a collection of field names, not one text: pass [field]")
        encoded = [encoded_key(field) for field in fields]
        if encoded:
            self._delete_fields(encoded_map, encoded)

    def watch(self, prefix: str) -> "Watch":
        """A view of the keys under ``prefix`` that were added with ``watched``, kept in step
        with the store in this process, for a question asked on every request. The default
        asks the store each time; the backends answer from memory kept in step."""
        return _StoreWatch(self, prefix)

    def check(self) -> "StoreReport":
        """Asks the store once and reports what it learned: the round trip's latency, facts
        about the server, and warnings about settings under which it may lose entries.
        Raises :class:`StoreError` when it does not answer."""
        start = time.perf_counter()
        self.contains("check")
        return StoreReport(self.url, time.perf_counter() - start)

    def close(self) -> None:
        """Releases the connections the store opened. A closed store is not used again."""

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    @abc.abstractmethod
    def _add(self, key: bytes, ttl: float) -> bool: ...

    def _add_watched(self, key: bytes, ttl: float, watched: float) -> bool:
        # The default watch asks the store itself: every entry is seen as long as it lives.
        return self._add(key, ttl)

    def _put(self, key: bytes, ttl: float) -> None:
        # Not atomic: a backend that can do better overrides it.
        self._delete(key)
        self._add(key, ttl)

    @abc.abstractmethod
    def _contains(self, key: bytes) -> bool: ...

    @abc.abstractmethod
    def _incr(self, key: bytes, ttl: float) -> int: ...

    @abc.abstractmethod
    def _delete(self, key: bytes) -> None: ...

    # Maps: a backend that keeps them overrides all three.

    def _set_field(self, key: bytes, field: bytes, value: bytes, ttl: float) -> None:
        raise NotImplementedError(f"{type(self).__name__} keeps no maps")

    def _fields(self, key: bytes) -> dict[str, str]:
        raise NotImplementedError(f"{type(self).__name__} keeps no maps")

    def _delete_fields(self, key: bytes, fields: list[bytes]) -> None:
        raise NotImplementedError(f"{type(self).__name__} keeps no maps")


@dataclasses.dataclass(frozen=True, slots=True)
class StoreReport:
    """What :meth:`Store.check` learned."""

    #: The store as messages name it (:attr:`Store.url`).
    url: str
    #: Seconds one question took, there and back.
    latency: float
    #: Facts about the server, by name (Redis: ``version``, ``persistence``,
    #: ``maxmemory-policy``, ``role``).
    facts: dict[str, str] = dataclasses.field(default_factory=dict)
    #: Settings of the server under which it may lose entries, each a sentence with its remedy.
    warnings: tuple[str, ...] = ()


class Watch(abc.ABC):
    """A view of a store's watched keys under one prefix (:meth:`Store.watch`), kept in step
    in this process. Thread-safe; a process made by fork starts its own view at first use."""

    @abc.abstractmethod
    def contains(self, key: str) -> bool:
        """Whether ``prefix + key`` was added with ``watched`` and is still watched (a view may
        also answer True for an older key of the store). Raises :class:`StoreError` when the view
        is not known to be in step with the store: never a stale "no"."""

    def close(self) -> None:
        """Stops keeping the view in step."""


class _StoreWatch(Watch):
    """Asks the store on every question."""

    def __init__(self, store: Store, prefix: str) -> None:
        self.store = store
        self.prefix = prefix

    def contains(self, key: str) -> bool:
        return self.store.contains(self.prefix + key)


def encoded_key(key: str) -> bytes:
    """The key as the backends hold it: its UTF-8 bytes."""
    encoded = _utf8(key, "key")
    if not encoded:
        raise ValueError("a store key must not be empty")
    if len(encoded) > MAX_KEY_BYTES:
        raise ValueError(
            f"a store key is at most {MAX_KEY_BYTES} bytes of UTF-8, not {len(encoded)}: hash long values"
        )
    return encoded


def encoded_value(value: str) -> bytes:
    """A map's value as the backends hold it: its UTF-8 bytes."""
    encoded = _utf8(value, "value")
    if len(encoded) > MAX_VALUE_BYTES:
        raise ValueError(f"a store value is at most {MAX_VALUE_BYTES} bytes of UTF-8, not {len(encoded)}")
    return encoded


def _utf8(text: str, what: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"a store {what} is text, not {type(text).__name__}")
    try:
        return text.encode()
    except UnicodeEncodeError:
        raise ValueError(f"a store {what} must be valid Unicode text (it holds a lone surrogate)") from None


def checked_ttl(ttl: float) -> float:
    """The ttl as a float, once it is known to be a positive, finite number of seconds."""
    if isinstance(ttl, bool) or not isinstance(ttl, int | float):
        raise TypeError(f"a store ttl is a number of seconds, not {type(ttl).__name__}")
    if not 0 < ttl <= MAX_TTL:  # NaN fails this too
        shown = repr(ttl) if isinstance(ttl, float) or abs(ttl) < 10**20 else "a larger number"
        raise ValueError(f"a store ttl is a number of seconds above 0 and at most {MAX_TTL:.0f}, not {shown}")
    return float(ttl)
