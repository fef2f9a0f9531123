"""The interface every store offers, and the checks of what callers pass to it."""

import abc
from types import TracebackType
from typing import Self

#: The longest key, in bytes of its UTF-8 form. Callers that build keys from long or
#: outside values (user names, addresses) hash them first, so that every key has a fixed size.
MAX_KEY_BYTES = 1024

#: The longest lifetime of an entry, in seconds: about 68 years.
MAX_TTL = 2.0**31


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
    Every operation is atomic across threads and, for the shared backends, across processes.

    A key is any non-empty text of at most :data:`MAX_KEY_BYTES` UTF-8 bytes; NUL, line
    breaks and other characters are kept as they are, and keys that differ in any way are
    different keys. A ttl is a positive, finite number of seconds, at most :data:`MAX_TTL`.
    Anything else raises ``ValueError`` (``TypeError`` for a value that is not text or a
    number) before the store is asked. Every failure of the store raises :class:`StoreError`.
    """

    def add(self, key: str, ttl: float) -> bool:
        """Records ``key`` for ``ttl`` seconds if it is absent or expired. True when this call
        recorded it: of many callers racing on one key, in any process, exactly one wins."""
        return self._add(encoded_key(key), checked_ttl(ttl))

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

    @abc.abstractmethod
    def _contains(self, key: bytes) -> bool: ...

    @abc.abstractmethod
    def _incr(self, key: bytes, ttl: float) -> int: ...

    @abc.abstractmethod
    def _delete(self, key: bytes) -> None: ...


def encoded_key(key: str) -> bytes:
    """The key as the backends hold it: its UTF-8 bytes."""
    if not isinstance(key, str):
        raise TypeError(f"a store key is text, not {type(key).__name__}")
    try:
        encoded = key.encode()
    except UnicodeEncodeError:
        raise ValueError("a store key must be valid Unicode text (it holds a lone surrogate)") from None
    if not encoded:
        raise ValueError("a store key must not be empty")
    if len(encoded) > MAX_KEY_BYTES:
        raise ValueError(
            f"a store key is at most {MAX_KEY_BYTES} bytes of UTF-8, not {len(encoded)}: hash long values"
        )
    return encoded


def checked_ttl(ttl: float) -> float:
    """The ttl as a float, once it is known to be a positive, finite number of seconds."""
    if isinstance(ttl, bool) or not isinstance(ttl, int | float):
        raise TypeError(f"a store ttl is a number of seconds, not {type(ttl).__name__}")
    if not 0 < ttl <= MAX_TTL:  # NaN fails this too
        shown = repr(ttl) if isinstance(ttl, float) or abs(ttl) < 10**20 else "a larger number"
        raise ValueError(f"a store ttl is a number of seconds above 0 and at most {MAX_TTL:.0f}, not {shown}")
    return float(ttl)
