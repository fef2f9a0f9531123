"""The interface every store offers, and the checks of what callers pass to it."""

import abc
import dataclasses
import functools
import time
from collections.abc import Callable, Iterable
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
    """The store could not answer.

    Its server is down or too slow, or answered something that makes no sense. The
    backend's own exception is the ``__cause__``. Callers treat the question as unanswered,
    and refuse what depended on it.
    """


class Store(abc.ABC):
    """A set of text keys whose entries expire, shared by every process that opens the same store.

    Each entry is a counter with an expiry time. :meth:`add` records a key with the count 1
    when it is absent or expired. :meth:`incr` counts it up, creating it with 1. Both leave
    the expiry time of a live entry where it is: an entry lives ``ttl`` seconds from its
    creation.

    A key may instead hold a map of text fields to text values, which expires whole
    (:meth:`set_field`, :meth:`fields`, :meth:`delete_fields`). Callers keep the two apart
    with distinct key prefixes. What a counter's call does to a map's key, or the reverse,
    is undefined. Every operation is atomic across threads, and across processes for the
    shared backends.

    A key is any non-empty text of at most :data:`MAX_KEY_BYTES` UTF-8 bytes. NUL, line
    breaks and other characters are kept as they are. Keys that differ in any way are
    different keys. A ttl is a positive, finite number of seconds, at most :data:`MAX_TTL`.
    Anything else raises ``ValueError`` before the store is asked, or ``TypeError`` for a
    value that is not text or a number. Every failure of the store raises
    :class:`StoreError`.
    """

    #: The store as messages name it: its URL, with any password left out.
    url: str = "custom store"

    def add(self, key: str, ttl: float, *, watched: float = 0.0) -> bool:
        """Records ``key`` for ``ttl`` seconds if it is absent or expired.

        Of many callers racing on one key, in any process, exactly one wins.

        :param key: The key.
        :param ttl: Seconds the entry lives.
        :param watched: Seconds, at most ``ttl``, for which every :meth:`watch` of a prefix
            of ``key``, in any process, sees the key. 0: no watch sees it.
        :returns: True when this call recorded the key.
        """
        checked = checked_ttl(ttl)
        if watched:
            return self._add_watched(encoded_key(key), checked, min(checked_ttl(watched), checked))
        return self._add(encoded_key(key), checked)

    def put(self, key: str, ttl: float) -> None:
        """Records ``key`` for ``ttl`` seconds from now, whether it was there or not.

        A live entry's expiry time moves, and its count starts again at 1.

        :param key: The key.
        :param ttl: Seconds the entry lives.
        """
        self._put(encoded_key(key), checked_ttl(ttl))

    def contains(self, key: str) -> bool:
        """Whether ``key`` is recorded and not expired.

        :param key: The key.
        """
        return self._contains(encoded_key(key))

    def incr(self, key: str, ttl: float) -> int:
        """Adds one to the count of ``key``.

        An absent or expired key starts again at 1, and expires ``ttl`` seconds later.
        Counting does not move that time.

        :param key: The key.
        :param ttl: Seconds a new entry lives.
        :returns: The new count.
        """
        return self._incr(encoded_key(key), checked_ttl(ttl))

    def delete(self, key: str) -> None:
        """Forgets ``key``; nothing happens when it is absent.

        :param key: The key.
        """
        self._delete(encoded_key(key))

    def set_field(self, key: str, field: str, value: str, ttl: float) -> None:
        """Sets ``field`` of the map ``key`` to ``value``.

        The map is created where it is absent or expired. The whole map then expires ``ttl``
        seconds from now. A key used as a map is never used as a counter; using one as the
        other is undefined.

        :param key: The map's key.
        :param field: The field, checked as a key is.
        :param value: Text of at most :data:`MAX_VALUE_BYTES` UTF-8 bytes.
        :param ttl: Seconds the whole map lives from now.
        """
        self._set_field(encoded_key(key), encoded_key(field), encoded_value(value), checked_ttl(ttl))

    def fields(self, key: str) -> dict[str, str]:
        """The fields of the map ``key`` and their values; empty where it is absent or expired.

        :param key: The map's key.
        """
        return self._fields(encoded_key(key))

    def contains_with_fields(self, key: str, map_key: str) -> tuple[bool, Callable[[], dict[str, str]]]:
        """Whether ``key`` is recorded, and a function that gives the fields of a map.

        A store that can ask both in one round trip does so (Redis). The others read the map
        when the function is called. Where the map cannot be read, the function raises
        :class:`StoreError`, and the answer for ``key`` stands.

        :param key: The key, as :meth:`contains` takes it.
        :param map_key: The map's key, as :meth:`fields` takes it.
        :returns: ``(found, fields)``. ``fields()`` gives what :meth:`fields` would.
        """
        return self._contains_with_fields(encoded_key(key), encoded_key(map_key))

    def delete_fields(self, key: str, fields: Iterable[str]) -> None:
        """Removes ``fields`` from the map ``key``.

        Fields it lacks are ignored. A map left empty is gone.

        :param key: The map's key.
        :param fields: A collection of field names, such as a list.
        :raises TypeError: ``fields`` is a single text.
        """
        encoded_map = encoded_key(key)
        if isinstance(fields, str):
            raise TypeError(
                "The fields of delete_fields are a collection of field names, not one text. Pass [field]."
            )
        encoded = [encoded_key(field) for field in fields]
        if encoded:
            self._delete_fields(encoded_map, encoded)

    def watch(self, prefix: str) -> "Watch":
        """A view of the keys under ``prefix`` that were added with ``watched``.

        The view is kept in step with the store in this process, for a question asked on
        every request. The default asks the store each time. The backends answer from memory
        kept in step.

        :param prefix: The start of the keys the view holds.
        """
        return _StoreWatch(self, prefix)

    def check(self) -> "StoreReport":
        """Asks the store once, and reports what it learned.

        The report holds the round trip's latency and facts about the server. It warns of
        settings under which the server may lose entries.

        :raises StoreError: The store does not answer.
        """
        start = time.perf_counter()
        self.contains("check")
        return StoreReport(self.url, time.perf_counter() - start)

    def close(self) -> None:
        """Releases the connections the store opened.

        A closed store is not used again.
        """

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

    def _contains_with_fields(self, key: bytes, map_key: bytes) -> tuple[bool, Callable[[], dict[str, str]]]:
        return self._contains(key), functools.partial(self._fields, map_key)

    # Maps: a backend that keeps them overrides all three.

    def _set_field(self, key: bytes, field: bytes, value: bytes, ttl: float) -> None:
        raise NotImplementedError(
            f"The store {type(self).__name__} keeps no maps. Override _set_field, _fields and _delete_fields to keep them."
        )

    def _fields(self, key: bytes) -> dict[str, str]:
        raise NotImplementedError(
            f"The store {type(self).__name__} keeps no maps. Override _set_field, _fields and _delete_fields to keep them."
        )

    def _delete_fields(self, key: bytes, fields: list[bytes]) -> None:
        raise NotImplementedError(
            f"The store {type(self).__name__} keeps no maps. Override _set_field, _fields and _delete_fields to keep them."
        )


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
    """A view of a store's watched keys under one prefix, kept in step in this process.

    :meth:`Store.watch` makes it. It is thread-safe. A process made by fork starts its own
    view at first use.
    """

    @abc.abstractmethod
    def contains(self, key: str) -> bool:
        """Whether ``prefix + key`` was added with ``watched`` and is still watched.

        A view may also answer True for an older key of the store. It never gives a stale
        "no".

        :param key: The key after the prefix.
        :raises StoreError: The view is not known to be in step with the store.
        """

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
        raise ValueError("A store key must not be empty.")
    if len(encoded) > MAX_KEY_BYTES:
        raise ValueError(
            f"A store key is at most {MAX_KEY_BYTES} bytes of UTF-8, not {len(encoded)}. Hash long values."
        )
    return encoded


def encoded_value(value: str) -> bytes:
    """A map's value as the backends hold it: its UTF-8 bytes."""
    encoded = _utf8(value, "value")
    if len(encoded) > MAX_VALUE_BYTES:
        raise ValueError(f"A store value is at most {MAX_VALUE_BYTES} bytes of UTF-8, not {len(encoded)}.")
    return encoded


def _utf8(text: str, what: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"A store {what} is text, not {type(text).__name__}.")
    try:
        return text.encode()
    except UnicodeEncodeError:
        raise ValueError(
            f"A store {what} must be valid Unicode text, and this one holds a lone surrogate."
        ) from None


def checked_ttl(ttl: float) -> float:
    """The ttl as a float, once it is known to be a positive, finite number of seconds."""
    if isinstance(ttl, bool) or not isinstance(ttl, int | float):
        raise TypeError(f"A store ttl is a number of seconds, not {type(ttl).__name__}.")
    if not 0 < ttl <= MAX_TTL:  # NaN fails this too
        shown = repr(ttl) if isinstance(ttl, float) or abs(ttl) < 10**20 else "a larger number"
        raise ValueError(
            f"A store ttl is a number of seconds above 0 and at most {MAX_TTL:.0f}, not {shown}."
        )
    return float(ttl)
