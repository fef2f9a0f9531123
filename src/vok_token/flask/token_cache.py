"""Verified tokens remembered: each app's token class answers a token it verified before
without PyJWT, until the token expires.

A browser sends the same access token with every request for the token's lifetime, and
each request would pay for its signature check again. ``init_app`` gives the app's token
class the ``parse_token`` made here (``VOK_TOKEN_VERIFIED_CACHE_SIZE`` entries; 0 leaves the
class's own). It answers exactly as the class would:

- The entry is found by the token's whole text and by the key ring as the class reads it at
  that call. A key added, removed or replaced is another ring, and no earlier answer counts
  for it.
- Only verified claim sets are kept, and only those whose one time claim is an ``exp`` given
  as a whole number. An entry whose ``exp`` has passed, by PyJWT's own comparison and clock,
  is dropped and the token goes to the class, which refuses it at the same instant.
- Every answer is a new dict, nested values included: the readers change what they get.
"""

from __future__ import annotations

import functools
import heapq
import importlib
import itertools
import marshal
import os
import threading
import weakref
from collections import OrderedDict
from collections.abc import Callable
from datetime import UTC
from typing import Any, Final, NamedTuple

from vok_token.token import FlaskToken

__all__ = ["VerifiedTokens", "parse_token_method", "verified_tokens"]

#: The class's own parse_token, the function behind its classmethod.
_class_parse_token: Final[Callable[[Any, Any], Any]] = vars(FlaskToken)["parse_token"].__func__

# PyJWT reads its clock as datetime.now(tz=UTC).timestamp() in jwt.api_jwt. The name
# is looked up there at each use, so that a clock frozen for PyJWT is frozen here too.
_pyjwt: Final[Any] = importlib.import_module("jwt.api_jwt")


def pyjwt_now() -> float:
    """The time as PyJWT reads it to check ``exp``: seconds since the epoch, with microseconds."""
    now: float = _pyjwt.datetime.now(tz=UTC).timestamp()
    return now


Ring = tuple[str | bytes, ...]


class _Entry(NamedTuple):
    exp: int
    #: The claim set in marshal's format: loading it makes new dicts and lists, all of them.
    kept: bytes


class _Ring:
    """The token class as its own ``parse_token`` sees it on a miss: with the key list read
    once, by the caller, so that what is kept is what this ring verified."""

    __slots__ = ("_cls", "keys")

    def __init__(self, cls: type[FlaskToken], keys: object) -> None:
        self._cls = cls
        self.keys = keys

    def __getattr__(self, name: str) -> Any:
        return getattr(self._cls, name)


class VerifiedTokens:
    """The claim sets one token class verified, by token and key ring; at most ``size`` of
    them, the least recently used first out, after those whose ``exp`` has passed.

    Safe in threads (one lock; an entry is written whole under it) and across ``fork``: the
    child process starts with no entries and a new lock.
    """

    __slots__ = ("__weakref__", "_entries", "_expiries", "_last_ring", "_lock", "_order", "size")

    def __init__(self, size: int) -> None:
        if size < 1:
            raise ValueError(
                f"A cache of verified tokens needs a size of 1 or more, not {size}. Set "
                "VOK_TOKEN_VERIFIED_CACHE_SIZE = 0 for no cache."
            )
        #: How many entries are kept at most.
        self.size = size
        self._last_ring: Ring = ()
        self._order = itertools.count()
        self._start_empty()
        _CACHES.add(self)

    def _start_empty(self) -> None:
        self._lock = threading.Lock()
        self._entries: OrderedDict[tuple[str, Ring], _Entry] = OrderedDict()
        # (exp, order, key): the entry that expires first on top. Entries dropped otherwise
        # leave their item behind until it comes to the top, or until the heap is rebuilt.
        self._expiries: list[tuple[int, int, tuple[str, Ring]]] = []

    def __len__(self) -> int:
        return len(self._entries)

    def tokens(self) -> list[str]:
        """The tokens kept, the least recently used first."""
        with self._lock:
            return [token for token, _ in self._entries]

    def ring(self, keys: object) -> Ring | None:
        """The key ring ``keys`` as a key of the cache, or None where its answers are not
        kept: only a list or tuple of str and bytes keys is (the keys' values are compared,
        and only these types compare by value alone)."""
        if type(keys) is not list and type(keys) is not tuple:
            return None
        ring = tuple(keys)
        for key in ring:
            if type(key) is not str and type(key) is not bytes:
                return None
        last = self._last_ring
        if ring == last:
            return last  # one tuple shared by the entries of one ring
        self._last_ring = ring
        return ring

    def get(self, token: str, ring: Ring) -> dict[str, Any] | None:
        """A new copy of the claim set kept for ``token`` under ``ring``, or None: none kept,
        or its ``exp`` has passed (that entry is dropped)."""
        key = (token, ring)
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                return None
            # PyJWT's check, with leeway 0: expired when exp <= now - leeway.
            if entry.exp <= pyjwt_now():
                del self._entries[key]
                return None
            self._entries.move_to_end(key)
        claims: dict[str, Any] = marshal.loads(entry.kept)
        return claims

    def put(self, token: str, ring: Ring, claims: object) -> None:
        """Keeps a copy of ``claims``, as the class verified them for ``token`` under ``ring``,
        if a hit can judge their expiry exactly: a dict whose ``exp`` is an int, with no
        ``nbf`` or ``iat`` (PyJWT would check those against the clock too)."""
        if type(claims) is not dict or not claims:
            return
        exp = claims.get("exp")
        if type(exp) is not int or "nbf" in claims or "iat" in claims:
            return
        try:
            kept = marshal.dumps(claims)
        except ValueError:  # nested deeper than marshal goes
            return
        key = (token, ring)
        with self._lock:
            if key in self._entries:
                self._entries.move_to_end(key)
                return
            if len(self._entries) >= self.size:
                self._make_room()
            self._entries[key] = _Entry(exp, kept)
            heapq.heappush(self._expiries, (exp, next(self._order), key))
            if len(self._expiries) > 2 * self.size:
                self._rebuild_expiries()

    def _make_room(self) -> None:
        """Drops the entries whose ``exp`` has passed; if none had, the least recently used."""
        now = pyjwt_now()
        expiries, entries = self._expiries, self._entries
        while expiries and expiries[0][0] <= now:
            _, _, key = heapq.heappop(expiries)
            entries.pop(key, None)  # an entry of one key always has the same exp
        while len(entries) >= self.size:
            entries.popitem(last=False)

    def _rebuild_expiries(self) -> None:
        order = self._order
        self._expiries = [(entry.exp, next(order), key) for key, entry in self._entries.items()]
        heapq.heapify(self._expiries)


_CACHES: Final[weakref.WeakSet[VerifiedTokens]] = weakref.WeakSet()


def _start_empty_after_fork() -> None:
    # A thread of the parent may have held a lock, or been halfway through an update.
    for cache in list(_CACHES):
        cache._start_empty()


os.register_at_fork(after_in_child=_start_empty_after_fork)


def parse_token_method(size: int) -> dict[str, classmethod[Any, Any, Any]]:
    """The ``parse_token`` of an app's token class that remembers ``size`` verified tokens,
    as ``{"parse_token": classmethod}`` for the class namespace; ``{}`` for 0, which leaves
    the class's own.

    It answers as the class's own method does. A token that is not a ``str``, or is empty,
    goes straight to the class. Otherwise it reads ``cls.keys`` once; a kept claim set for
    the token under that ring is copied out; else the class's method verifies it against
    that same ring and its claim set is kept, where ``VerifiedTokens.put`` allows.
    """
    if size == 0:
        return {}
    cache = VerifiedTokens(size)

    @functools.wraps(_class_parse_token)
    def parse_token(cls: type[FlaskToken], token: str) -> dict[str, Any]:
        if type(token) is not str or not token:
            claims: dict[str, Any] = _class_parse_token(cls, token)
            return claims
        keys = cls.keys
        ring = cache.ring(keys)
        if ring is None:
            claims = _class_parse_token(_Ring(cls, keys), token)
            return claims
        claims_kept = cache.get(token, ring)
        if claims_kept is not None:
            return claims_kept
        claims = _class_parse_token(_Ring(cls, ring), token)
        cache.put(token, ring, claims)
        return claims

    parse_token.__qualname__ = "AppToken.parse_token"
    _PARSERS[parse_token] = cache
    return {"parse_token": classmethod(parse_token)}


_PARSERS: Final[weakref.WeakKeyDictionary[Callable[..., Any], VerifiedTokens]] = weakref.WeakKeyDictionary()


def verified_tokens(token_class: type[FlaskToken]) -> VerifiedTokens | None:
    """The cache of an app's token class (``tokens.token_class``), or None where it has none
    (``VOK_TOKEN_VERIFIED_CACHE_SIZE = 0``)."""
    method = vars(token_class).get("parse_token")
    if not isinstance(method, classmethod):
        return None
    return _PARSERS.get(method.__func__)
