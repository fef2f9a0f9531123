"""Login attempts counted in the app's store, and refused with a 429 beyond their limits.

A ``LoginThrottle`` counts each attempt at a user name before its password is checked, in
three counters over a window of ``window`` seconds:

- per user name and client address: ``limit`` attempts;
- per client address, for every name: ``address_limit`` attempts (several users may share
  an address);
- per user name, from addresses it has not logged in from: ``name_limit`` attempts.

An attempt beyond a limit gets a 429 with ``Retry-After``, the seconds until the window
ends, and no password check. Nothing waits inside the request, so a flood of refused
attempts costs each one a few questions to the store and never holds a worker.

No counter locks a name. An address the name logged in from (``succeeded``) within
``remember`` seconds is known: its attempts skip the address and name counters, so
attempts from many addresses at one name, which the name counter holds back, never keep
the owner out from an address she has used. Why each rule is as it is, and what the store
keeps, is in the guide's "Throttling logins" page.
"""

from __future__ import annotations

import hashlib
import ipaddress
import logging
import math
import re
import time
from datetime import timedelta
from typing import Final

from flask import request
from werkzeug.exceptions import ServiceUnavailable, TooManyRequests

from vok_token.flask.logging import LogLimit, report, shown
from vok_token.flask.refusals import _answer
from vok_token.flask.state import app_state, current_flask_app
from vok_token.store import MAX_TTL, Store, StoreError

__all__ = ["LoginThrottle", "TooManyAttempts", "client_address"]

#: The first part of every key a throttle writes.
_KEY_PREFIX: Final = "throttle:"

#: Hex digits of SHA-256 kept in a key: 128 bits, the same size whatever was typed.
DIGEST_CHARACTERS: Final = 32

#: How long an address a name logged in from stays known by default: 30 days.
REMEMBER: Final = 30 * 24 * 3600

#: Bits of an IPv6 address that name its network: one /64 is one client, since a single
#: host is commonly given a whole /64 and picks addresses in it at will.
IPV6_NETWORK_BITS: Final = 64

#: The longest user name or address shown in a log line.
SHOWN_IN_LOG: Final = 80

_SCOPE: Final = re.compile(r"[a-z0-9_-]{1,32}")

#: Log lines a client's requests can bring about again and again: at most once a minute.
REFUSED: Final = {kind: LogLimit(60.0, "refusals of this kind") for kind in ("pair", "address", "name")}
STORE_FAILED: Final = LogLimit(60.0, "store errors")
NO_ADDRESS: Final = LogLimit(None)

#: What each counter limits, for the log.
_LIMITED: Final = {
    "pair": "the user name {name} from the address {address}",
    "address": "the address {address}, for every user name",
    "name": "the user name {name} from addresses it has not logged in from",
}


class TooManyAttempts(TooManyRequests):
    """The 429 that :meth:`LoginThrottle.check` raises.

    Its response is JSON or HTML as the request wants, with ``Retry-After``. A view that
    catches it can answer in its own way instead.

    :param retry_after: Whole seconds until the window whose limit was reached ends, at
        least 1.
    :param limit: The counter that refused: ``"pair"`` (user name and address),
        ``"address"`` or ``"name"``.
    """

    def __init__(self, retry_after: int, limit: str) -> None:
        text = f"Too many attempts. Try again in {_duration(retry_after)}."
        response = _answer(429, "too_many_requests", text)
        response.headers["Retry-After"] = str(retry_after)
        super().__init__(description=text, response=response, retry_after=retry_after)
        self.retry_after: int = retry_after
        self.limit = limit


class LoginThrottle:
    """Counts the attempts at user names in a store, and refuses those beyond the limits.

    Make one at module level, and call it in the view that checks passwords. Call
    :meth:`check` before the password, and :meth:`succeeded` after a right one. The windows
    follow the clock. User names count without case (``str.casefold``). An IPv6 address
    counts as its /64 network. The client address is ``request.remote_addr``. Behind a proxy,
    wrap the app in Werkzeug's ``ProxyFix`` so that it is the client's. A store that does not
    answer refuses the attempt with 503 (see :meth:`check`). The guide's "Throttling logins"
    page says why each rule is as it is.

    :param limit: Attempts per user name and client address in a window.
    :param window: The window's length: seconds or a ``timedelta``.
    :param address_limit: Attempts per address, for every name; 4 × ``limit`` by default.
    :param name_limit: Attempts per name from addresses it has not logged in from; 2 ×
        ``limit`` by default.
    :param remember: How long an address a name logged in from stays known: seconds or a
        ``timedelta``, 30 days by default.
    :param store: Where the counts go. None: the store of the current app's
        ``TokenManager`` (``VOK_TOKEN_STORE``), which every worker shares.
    :param scope: Keys begin with ``throttle:`` and the scope. Two throttles with different
        scopes, such as ``"login"`` and ``"reset"``, count apart.
    :raises ValueError: A limit, length or scope is out of range.
    :raises TypeError: ``store`` is not a :class:`~vok_token.store.Store`.
    """

    def __init__(
        self,
        limit: int = 5,
        window: int | timedelta = 300,
        *,
        address_limit: int | None = None,
        name_limit: int | None = None,
        remember: int | timedelta = REMEMBER,
        store: Store | None = None,
        scope: str = "login",
    ) -> None:
        self.limit = _count("limit", limit)
        self.window = _seconds("window", window)
        self.address_limit = (
            4 * self.limit if address_limit is None else _count("address_limit", address_limit)
        )
        self.name_limit = 2 * self.limit if name_limit is None else _count("name_limit", name_limit)
        self.remember = _seconds("remember", remember)
        if store is not None and not isinstance(store, Store):
            raise TypeError(
                f"LoginThrottle's store must be a vok_token.store.Store or None, not {type(store).__name__}."
            )
        self.store = store
        if not isinstance(scope, str) or not _SCOPE.fullmatch(scope):
            raise ValueError(
                f"LoginThrottle's scope must be 1 to 32 lowercase letters, digits, '_' or '-', not "
                f"{scope!r:.60}."
            )
        self.scope = scope

    def check(self, name: str) -> None:
        """Counts an attempt at ``name`` from the current request's address.

        Call it before the password is checked. It returns when the attempt may go on. An
        attempt from an address that ``name`` logged in from counts against the name and
        address only. Any other counts against the address, then the name and address, then
        the name. The first counter over its limit refuses it, and the later ones are not
        counted. Once the name and address are over their limit, their attempts are refused
        uncounted until the window ends.

        :param name: The user name the attempt is for.
        :raises TooManyAttempts: A limit is reached (429).
        :raises werkzeug.exceptions.ServiceUnavailable: The store does not answer (503). The
            error is logged at most once a minute.
        :raises RuntimeError: No store: see the ``store`` parameter.
        """
        # Every attempt is counted before its password is checked, so a burst sent at once
        # gets no more checks than the limit. An attempt that cannot be counted gets no check,
        # or a guesser who could slow the store down would have no limit. The logins lose
        # nothing by it: while the store does not answer, every request counts as logged out.
        store = self._store()
        address = client_address(request.remote_addr)
        folded = _folded(name)
        window = _Window(self.window)
        try:
            refused = self._count(store, window, folded, address)
        except StoreError as error:
            _store_failed(error, f"{self.scope} attempts refused (503) until it answers")
            text = "Logins are not possible right now: the attempts cannot be counted. Try again in a moment."
            raise ServiceUnavailable(text, response=_answer(503, "service_unavailable", text)) from None
        if refused is not None:
            _log_refusal(refused, name, address, window)
            raise TooManyAttempts(window.retry_after, refused)

    def _count(self, store: Store, window: _Window, name: str, address: str) -> str | None:
        """Counts the attempt; the kind of the limit that refuses it, or None."""
        held = self._key(window, "held", name, address)
        if _known(store.contains(held)):
            return "pair"  # counted no more, below
        if _known(store.contains(self._known_key(name, address))):
            counters = [("pair", self.limit)]
        else:
            counters = [("address", self.address_limit), ("pair", self.limit), ("name", self.name_limit)]
        for kind, limit in counters:
            if _count_answer(store.incr(self._key(window, kind, name, address), window.ttl)) > limit:
                if kind == "pair":
                    # Its later attempts stop at the question above, so that one guesser at
                    # one name spends no more of the budget of an address others may share.
                    store.add(held, window.ttl)
                return kind
        return None

    def succeeded(self, name: str) -> None:
        """Records that ``name`` logged in from the current request's address.

        Its count of attempts there starts afresh, and a refusal of it there ends. The address
        is known for ``remember`` seconds. Call it after a right password, or after a password
        reset from a mailed link, which proves the same. A store that does not answer is
        logged, and the login goes on.

        :param name: The user name that logged in.
        """
        store = self._store()
        address = client_address(request.remote_addr)
        folded = _folded(name)
        window = _Window(self.window)
        try:
            store.delete(self._key(window, "pair", folded, address))
            store.delete(self._key(window, "held", folded, address))
            store.put(self._known_key(folded, address), self.remember)
        except StoreError as error:
            _store_failed(error, "a login from a known address not recorded")

    def _store(self) -> Store:
        if self.store is not None:
            return self.store
        app = current_flask_app()
        state = app_state(app)
        if state is None:
            raise RuntimeError(
                f"No TokenManager serves the app {app.name!r}, so LoginThrottle has no store to count in. "
                "Call tokens.init_app(app) first, or give LoginThrottle(store=...)."
            )
        store = state.logins.records.store
        if store is None:
            raise RuntimeError(
                f"The app {app.name!r} has no store (VOK_TOKEN_STORE = None), so LoginThrottle has none "
                "to count in. Set VOK_TOKEN_STORE, or give LoginThrottle(store=...)."
            )
        return store

    def _key(self, window: _Window, kind: str, name: str, address: str) -> str:
        values = {"address": (address,), "name": (name,)}.get(kind, (name, address))
        return f"{_KEY_PREFIX}{self.scope}:{kind}:{window.index}:{_digest(kind, *values)}"

    def _known_key(self, name: str, address: str) -> str:
        return f"{_KEY_PREFIX}{self.scope}:known:{_digest('known', name, address)}"


class _Window:
    """The window of ``length`` seconds that holds now: windows follow the clock (the one
    numbered n runs from n × length to (n + 1) × length seconds since the epoch), so every
    worker and host counts in the same one and knows when it ends."""

    __slots__ = ("index", "retry_after", "ttl")

    def __init__(self, length: int) -> None:
        now = time.time()
        self.index = int(now // length)
        left = (self.index + 1) * length - now
        #: Whole seconds until the window ends, at least 1.
        self.retry_after = max(1, math.ceil(left))
        #: A key of the window lives until it ends, and a second longer for the clocks of
        #: the hosts, which may differ a little.
        self.ttl = min(left + 1.0, MAX_TTL)


def client_address(remote_addr: str | None) -> str:
    """The client as the throttle counts it: an IPv4 address as it is, an IPv6 address as its
    /64 network (an IPv4-mapped one as the IPv4 address), other text as it is. No address at
    all (``REMOTE_ADDR`` missing) is ``""``: every such request counts as one client, and a
    warning says so once."""
    if not remote_addr:
        report(
            logging.WARNING,
            "a login attempt came without a client address (REMOTE_ADDR), so all such attempts "
            "count as one client. Serve the app where the server gives the address, and behind a "
            "proxy wrap it in Werkzeug's ProxyFix. (Logged once.)",
            limit=NO_ADDRESS,
        )
        return ""
    try:
        parsed = ipaddress.ip_address(remote_addr)
    except ValueError:
        return remote_addr
    if isinstance(parsed, ipaddress.IPv6Address):
        if parsed.ipv4_mapped is not None:
            return str(parsed.ipv4_mapped)
        network = ipaddress.IPv6Network((int(parsed) >> 64 << 64, IPV6_NETWORK_BITS))
        return str(network)
    return str(parsed)


def _folded(name: str) -> str:
    if not isinstance(name, str):
        raise TypeError(
            f"A user name is text, not {type(name).__name__}. Give LoginThrottle the name as typed."
        )
    return name.casefold()


def _digest(kind: str, *values: str) -> str:
    """A hash of ``values`` of one size: each is preceded by its length, so no two lists of
    values give the same text (NUL and any other character included); a lone surrogate is
    hashed as it stands."""
    hashed = hashlib.sha256(kind.encode())
    for value in values:
        hashed.update(f"\0{len(value)}:".encode())
        hashed.update(value.encode("utf-8", "surrogatepass"))
    return hashed.hexdigest()[:DIGEST_CHARACTERS]


def _known(answer: object) -> bool:
    if not isinstance(answer, bool):
        raise StoreError(f"The store answered {answer!r:.100} to contains, which answers True or False.")
    return answer


def _count_answer(answer: object) -> int:
    if type(answer) is not int or answer < 1:
        raise StoreError(f"The store answered {answer!r:.100} to incr, which answers a count of 1 or more.")
    return answer


def _log_refusal(kind: str, name: str, address: str, window: _Window) -> None:
    limited = _LIMITED[kind].format(name=shown(name, SHOWN_IN_LOG), address=shown(address, SHOWN_IN_LOG))
    report(
        logging.WARNING,
        "attempts refused (429) for %d s: too many for %s",
        window.retry_after,
        limited,
        limit=REFUSED[kind],
    )


def _store_failed(error: StoreError, consequence: str) -> None:
    report(
        logging.ERROR,
        "the store of the login throttle did not answer: %s; %s",
        shown(str(error)),
        consequence,
        limit=STORE_FAILED,
    )


def _count(argument: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(
            f"LoginThrottle's {argument} must be a whole number of at least 1, not {value!r:.60}."
        )
    return value


def _seconds(argument: str, value: object) -> int:
    given = value
    if isinstance(value, timedelta):
        value = value.total_seconds()
        value = int(value) if float(value).is_integer() else value
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_TTL:
        raise ValueError(
            f"LoginThrottle's {argument} must be a whole number of seconds from 1 to {MAX_TTL:.0f}, or "
            f"a timedelta, not {given!r:.60}."
        )
    return value


def _duration(seconds: int) -> str:
    if seconds < 120:
        return f"{seconds} second{'s' if seconds != 1 else ''}"
    return f"{math.ceil(seconds / 60)} minutes"
