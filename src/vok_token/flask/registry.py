"""The logins of each user, listed in the app's store: when each began and was last renewed,
from which device and address, and which apps it reached.

Each user has one map in the store (``Store.set_field``), under ``logins:`` and the SHA-256
of the user id; a field is a login id, its value the login's record in compact JSON::

    {"user": "alice", "began": 1765800000, "renewed": 1765803600,
     "agent": "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
     "address": "203.0.113.7",
     "apps": ["Portal", "Mail"]}

A login writes its record; a handoff (``tokens.login(..., login_id=...)``) adds its app and
keeps ``began``. A refresh renews it, writing no more often than every
``RENEWAL_RECORDED_EVERY`` seconds, and ends a login left idle for ``IDLE_TIMEOUT``. After
each write, logins beyond ``LOGINS_PER_USER`` end, the oldest first. Ending a login records a
logout of its id (``vok_token.flask.login_records``), so that a copy of any of its tokens is
refused at its next request, at every worker and host.
"""

from __future__ import annotations

import dataclasses
import functools
import hashlib
import json
import logging
from collections.abc import Callable
from datetime import UTC, datetime
from typing import Any, Final, TypeGuard

import ua_parser

from vok_token.flask import logins as login_ids
from vok_token.flask.logging import report, shown
from vok_token.flask.login_records import LoginRecords, revoked_key, store_failed
from vok_token.flask.logins import LoginEnded, is_login_id
from vok_token.store import MAX_TTL, MAX_VALUE_BYTES, Store, StoreError

__all__ = ["RENEWAL_RECORDED_EVERY", "Login", "Registry", "Renewal", "device_label", "printable"]

#: Seconds between two writes of a login's ``renewed``: a refresh within them writes nothing
#: (unless it brings a new app). ``renewed`` is exact to within this much.
RENEWAL_RECORDED_EVERY: Final = 300
#: The longest User-Agent, device label, address and app name a record keeps, in characters.
AGENT_CHARACTERS: Final = 512
DEVICE_CHARACTERS: Final = 80
ADDRESS_CHARACTERS: Final = 64
APP_CHARACTERS: Final = 64
#: The most app names a record keeps: the first ones the login reached.
MAX_APPS: Final = 16
#: The longest user id a record keeps in full (the map's key is its hash in any case).
USER_CHARACTERS: Final = 512
_KEY_PREFIX: Final = "logins:"


@dataclasses.dataclass(frozen=True, slots=True)
class Login:
    """One login of a user, as ``tokens.logins(user_id)`` lists it."""

    #: The login id: ``token_info["login_id"]`` in each of its tokens.
    id: str
    #: The user it logged in.
    user_id: str
    #: When the user logged in (UTC).
    began: datetime
    #: When it was last renewed (UTC), to within ``RENEWAL_RECORDED_EVERY``.
    renewed: datetime
    #: A short label of the browser and system, such as "Firefox 133 on Ubuntu".
    device: str
    #: The client address of the login, as the app saw it (after ``ProxyFix``).
    address: str
    #: The names of the apps it reached, in the order it reached them.
    apps: tuple[str, ...]
    #: The User-Agent of the login, printable and cut short.
    user_agent: str


@dataclasses.dataclass(slots=True)
class Record:
    """A login's record as the store's map holds it (epoch seconds)."""

    user: str
    began: int
    renewed: int
    agent: str
    address: str
    apps: list[str]

    def encoded(self) -> str:
        """Compact JSON of at most ``MAX_VALUE_BYTES`` bytes: an outsize record keeps less of
        the user id, its apps and its User-Agent."""
        fields = self.fields()
        value = _json(fields)
        if len(value.encode()) > MAX_VALUE_BYTES:
            # A character escapes to at most twelve bytes: 64 of the user id, of one app and
            # of the address, and 128 of the User-Agent, fit whatever they hold.
            fields["user"], fields["apps"] = self.user[:64], self.apps[:1]
            value = _json(fields)
            if len(value.encode()) > MAX_VALUE_BYTES:
                fields["agent"] = self.agent[:128]
                value = _json(fields)
        return value

    def fields(self) -> dict[str, Any]:
        """The record as a dict, its members in their order (``dataclasses.asdict`` without
        its deep copy, which takes longer than the JSON)."""
        return {
            "user": self.user,
            "began": self.began,
            "renewed": self.renewed,
            "agent": self.agent,
            "address": self.address,
            "apps": list(self.apps),
        }

    @classmethod
    def parse(cls, value: object) -> Record | None:
        """The record a store's value holds, or None for anything else."""
        try:
            fields = json.loads(value) if isinstance(value, str) else None
        except (ValueError, RecursionError):  # RecursionError: arrays nested thousands deep
            return None
        if not isinstance(fields, dict):
            return None
        user, began, renewed = fields.get("user"), fields.get("began"), fields.get("renewed")
        agent, address, apps = fields.get("agent"), fields.get("address"), fields.get("apps")
        if not (
            isinstance(user, str)
            and _is_seconds(began)
            and _is_seconds(renewed)
            and isinstance(agent, str)
            and isinstance(address, str)
            and isinstance(apps, list)
            and all(isinstance(app, str) for app in apps)
        ):
            return None
        # What goes to a page or a terminal from here is as a login would have written it.
        return cls(
            user,
            began,
            renewed,
            printable(agent, AGENT_CHARACTERS),
            printable(address, ADDRESS_CHARACTERS),
            [printable(app, APP_CHARACTERS) for app in apps[:MAX_APPS]],
        )


class Registry:
    """The logins of each user of an app, in its store. Off (every call does nothing, the
    listing raises RuntimeError) without a store or with ``LOGINS_PER_USER = 0``."""

    def __init__(
        self,
        records: LoginRecords,
        per_user: int,
        max_age: int | None,
        idle_timeout: int | None,
        refresh_lifetime: int,
    ) -> None:
        self.records = records
        store = records.store
        # A store of one's own that keeps no maps lists no logins.
        self.keeps_maps = store is not None and all(
            getattr(type(store), name) is not getattr(Store, name)
            for name in ("_set_field", "_fields", "_delete_fields")
        )
        self.store: Store | None = store if per_user > 0 and self.keeps_maps else None
        self.per_user = per_user
        self.max_age = max_age
        self.idle_timeout = idle_timeout
        # The map's lifetime from a write: as long as a refresh token issued then, or the
        # login's max age. Not the idle timeout: a refresh that finds no record takes it for
        # one the store lost and writes it again, so an idle login's record must still be
        # there to end it.
        lifetime = refresh_lifetime if max_age is None else min(refresh_lifetime, max_age)
        self.ttl = float(min(lifetime, MAX_TTL))

    # -- at login and refresh ------------------------------------------------------------------

    def record_login(
        self, user_id: str, login_id: str, continued: bool, app: str, agent: str, address: str
    ) -> int:
        """Writes the record of a login that begins or, ``continued`` (a handoff), reaches
        ``app``; gives when it began. A continued login keeps the ``began`` of its record,
        and one with no record raises ``LoginEnded``; without a registry it began now. Then
        the logins beyond ``LOGINS_PER_USER`` end, the oldest first.

        A store that does not answer is logged and the login goes on, except for a continued
        one, whose record must be read: ``StoreError``."""
        moment = login_ids.now()
        store = self.store
        if store is None:
            return moment
        key = map_key(user_id)
        try:
            held = store.fields(key)
        except StoreError as error:
            if continued:
                raise
            store_failed(error, "login", "a login not listed among the user's logins")
            return moment
        if continued:
            record = Record.parse(held.get(login_id))
            if record is None or self._ended(record, moment):
                raise LoginEnded(
                    "The login that login_id names has ended, or never existed. Log the user in "
                    "anew, without a login_id."
                )
            record.renewed, record.address = moment, printable(address, ADDRESS_CHARACTERS)
            _add_app(record, app)
        else:
            record = Record(
                user_id[:USER_CHARACTERS],
                moment,
                moment,
                printable(agent, AGENT_CHARACTERS),
                printable(address, ADDRESS_CHARACTERS),
                [],
            )
            _add_app(record, app)
        held[login_id] = record.encoded()
        try:
            store.set_field(key, login_id, held[login_id], self.ttl)
            self._bound(store, key, held, login_id, moment)
        except StoreError as error:
            if continued:
                raise
            store_failed(error, "login", "a login not listed among the user's logins")
        return record.began

    def renewal(self, user_id: str) -> Renewal:
        """The questions a refresh of a login of ``user_id`` asks the store: whether the login
        was logged out, and its record, read in one round trip where the store can."""
        return Renewal(self, user_id)

    def renew(
        self,
        user_id: str,
        login_id: str,
        began: int,
        app: str,
        address: str,
        read_fields: Callable[[], dict[str, str]] | None = None,
    ) -> bool:
        """At a refresh of a login that was admitted: False where it has been idle longer
        than ``IDLE_TIMEOUT`` (it ends here: its logout recorded, its record removed); else
        its record renewed, written when the last write is ``RENEWAL_RECORDED_EVERY`` old or
        ``app`` is new to it. A missing record is written again from the token's ``began``:
        a store that lost it logs no one out. A store that does not answer is logged, and the
        refresh goes on. ``read_fields`` gives the user's map where it was asked already."""
        store = self.store
        if store is None:
            return True
        key, moment = map_key(user_id), login_ids.now()
        idle = False  # ended here, whatever the store then fails to do
        try:
            fields = store.fields(key) if read_fields is None else read_fields()
            record = Record.parse(fields.get(login_id))
            if record is None:
                record = Record(user_id[:USER_CHARACTERS], began, moment, "", "", [])
            elif self._idle(record, moment):
                idle = True
                self.records.revoke([login_id])
                store.delete_fields(key, [login_id])
                return False
            elif moment - record.renewed < RENEWAL_RECORDED_EVERY and not _adds_app(record, app):
                return True
            record.renewed, record.address = moment, printable(address, ADDRESS_CHARACTERS)
            _add_app(record, app)
            store.set_field(key, login_id, record.encoded(), self.ttl)
        except StoreError as error:
            store_failed(error, "renewal", "a login's renewal not listed among the user's logins")
        return not idle

    # -- listing and ending --------------------------------------------------------------------

    def logins(self, user_id: str) -> list[Login]:
        """The logins of ``user_id`` that have not ended, newest first. Records that cannot
        be read or that ended are removed from the map. ``StoreError`` where the store does
        not answer."""
        store = self._required()
        key, moment = map_key(user_id), login_ids.now()
        live, gone, idle = self._sorted_out(store.fields(key), moment)
        for login_id in list(live):
            if store.contains(revoked_key(login_id)):
                gone.append(login_id)
                del live[login_id]
        # An idle login ends here as at its next renewal: gone from the list alone, that
        # renewal would write it again.
        self.records.revoke(idle, raising=True)
        if gone:
            store.delete_fields(key, gone)
        listed = [
            Login(
                login_id,
                user_id,
                _utc(record.began),
                _utc(record.renewed),
                device_label(record.agent),
                record.address,
                tuple(record.apps),
                record.agent,
            )
            for login_id, record in live.items()
        ]
        listed.sort(key=lambda login: (login.began, login.id), reverse=True)
        return listed

    def end_login(self, login_id: str) -> None:
        """Records the logout of ``login_id``; ``StoreError`` where the store did not."""
        if self.records.store is None:
            raise RuntimeError(
                "The app has no store (VOK_TOKEN_STORE = None), so no login can be ended. Set "
                "VOK_TOKEN_STORE to a store all workers share."
            )
        self.records.revoke([login_id], raising=True)

    def end_logins(self, user_id: str, keep: str | None) -> int:
        """Ends every listed login of ``user_id`` but ``keep``; the number ended."""
        store = self._required()
        ended = [login.id for login in self.logins(user_id) if login.id != keep]
        self.records.revoke(ended, raising=True)
        if ended:
            store.delete_fields(map_key(user_id), ended)
        report(logging.INFO, "ended %d logins of the user %s", len(ended), shown(user_id))
        return len(ended)

    # -- rules ---------------------------------------------------------------------------------

    def _required(self) -> Store:
        store = self.store
        if store is None:
            if self.records.store is None:
                why = "it has no store (VOK_TOKEN_STORE = None)"
            elif not self.keeps_maps:
                why = f"its store, {type(self.records.store).__name__}, keeps no maps"
            else:
                why = "VOK_TOKEN_LOGINS_PER_USER = 0 turns the list off"
            raise RuntimeError(
                f"The app lists no logins: {why}. Set VOK_TOKEN_STORE to a store of "
                "vok_token.store and VOK_TOKEN_LOGINS_PER_USER above 0."
            )
        return store

    def _idle(self, record: Record, moment: int) -> bool:
        return self.idle_timeout is not None and moment - record.renewed > self.idle_timeout

    def _ended(self, record: Record, moment: int) -> bool:
        """Past its max age or idle: as ``Logins.admit`` and ``renew`` would refuse it."""
        too_old = self.max_age is not None and record.began + self.max_age <= moment
        return too_old or self._idle(record, moment)

    def _bound(self, store: Store, key: str, held: dict[str, str], current: str, moment: int) -> None:
        """Ends the oldest logins beyond ``LOGINS_PER_USER`` (never ``current``), once those
        that ended (by the clock, or logged out: the store is asked about each, only once the
        map holds more than the bound) are out of the count."""
        if len(held) <= self.per_user:
            return
        live, gone, ending = self._sorted_out(held, moment)
        for login_id in list(live):
            if login_id != current and store.contains(revoked_key(login_id)):
                gone.append(login_id)
                del live[login_id]
        excess = len(live) - self.per_user
        if excess > 0:
            oldest = sorted((lid for lid in live if lid != current), key=lambda lid: (live[lid].began, lid))
            ending.extend(oldest[:excess])
            gone.extend(oldest[:excess])
        self.records.revoke(ending)
        if gone:
            store.delete_fields(key, gone)

    def _sorted_out(
        self, held: dict[str, str], moment: int
    ) -> tuple[dict[str, Record], list[str], list[str]]:
        """The records of a map that have not ended by the clock, by login id; the fields to
        remove (unreadable, past max age, idle); and of those the idle logins, which end
        here."""
        live: dict[str, Record] = {}
        gone: list[str] = []
        idle: list[str] = []
        for login_id, value in held.items():
            record = Record.parse(value) if is_login_id(login_id) else None
            if record is None or self._ended(record, moment):
                gone.append(login_id)
                if record is not None and self._idle(record, moment):
                    idle.append(login_id)
            else:
                live[login_id] = record
        return live, gone, idle


class Renewal:
    """A refresh's questions to the store, for one login of ``user_id``: first whether the
    login was logged out (``ask``, for ``Logins.admit``), then its record (``renew``). With a
    list of logins, both are asked in one round trip where the store can."""

    __slots__ = ("read_fields", "registry", "user_id")

    def __init__(self, registry: Registry, user_id: str) -> None:
        self.registry = registry
        self.user_id = user_id
        self.read_fields: Callable[[], dict[str, str]] | None = None

    def ask(self, login_id: str) -> bool | None:
        """Whether the login was logged out; None when the store did not answer."""
        records = self.registry.records
        if self.registry.store is None:
            return records.is_revoked(login_id)
        revoked, self.read_fields = records.is_revoked_reading(login_id, map_key(self.user_id))
        return revoked

    def renew(self, login_id: str, began: int, app: str, address: str) -> bool:
        """``Registry.renew`` for the login, with the record read already."""
        return self.registry.renew(self.user_id, login_id, began, app, address, self.read_fields)


def map_key(user_id: str) -> str:
    """The store key of a user's map: a fixed size, whatever the user id."""
    return _KEY_PREFIX + hashlib.sha256(user_id.encode("utf-8", "surrogatepass")).hexdigest()


def printable(text: str, limit: int) -> str:
    """``text`` with every character that is not printable (control characters, line breaks,
    NUL, format characters) taken out and runs of spaces made one, cut to ``limit``."""
    if len(text) <= limit and text.isprintable() and "  " not in text and text.strip(" ") == text:
        return text  # as it was written: the common case, read back from the store
    kept = "".join(char if char.isprintable() else " " for char in text[: 4 * limit])
    return " ".join(kept.split())[:limit]


@functools.lru_cache(maxsize=1024)
def device_label(user_agent: str) -> str:
    """A short label of the browser and system, "Firefox 133 on Ubuntu", as ``ua-parser``
    reads the User-Agent; for one it does not know, the text itself, printable, without the
    ``Mozilla/5.0`` that nearly every browser sends, cut to ``DEVICE_CHARACTERS``."""
    # Parsed when a list is read, not at login: the parser's rules take a tenth of a second
    # to load in each process, and a new header a third of a millisecond to match.
    text = printable(user_agent, AGENT_CHARACTERS)
    parsed = ua_parser.parse(text)
    browser, system = parsed.user_agent, parsed.os
    if browser is None or browser.family == "Other":
        return text.removeprefix("Mozilla/5.0 ")[:DEVICE_CHARACTERS]
    label = " ".join(filter(None, (browser.family, browser.major)))
    if system is not None and system.family != "Other":
        label += " on " + " ".join(filter(None, (system.family, system.major)))
    return printable(label, DEVICE_CHARACTERS)


def _adds_app(record: Record, app: str) -> bool:
    """Whether ``app`` would be added to the record's apps: new to it, with room for it."""
    return len(record.apps) < MAX_APPS and printable(app, APP_CHARACTERS) not in record.apps


def _add_app(record: Record, app: str) -> None:
    if _adds_app(record, app):
        record.apps.append(printable(app, APP_CHARACTERS))


def _is_seconds(value: object) -> TypeGuard[int]:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**53


def _utc(seconds: int) -> datetime:
    return datetime.fromtimestamp(seconds, UTC)


def _json(fields: dict[str, Any]) -> str:
    # ASCII: a lone surrogate in a user id or a header goes in escaped, never as invalid UTF-8.
    return json.dumps(fields, separators=(",", ":"))
