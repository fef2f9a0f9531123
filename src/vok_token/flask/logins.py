"""Login ids: which login a token belongs to, and which login is the browser's current one.

Every login gets a random id, which goes into every token of that login (the ``token_info``
member ``login_id``, carried on into each renewed access token). The login also writes a
marker cookie on the root domain, with the root header's ``Domain``, that names the id of
the browser's current login; every application under the root domain reads it. A token whose
login id is not the marker's belongs to an earlier login in this browser (bob's, before alice
logged in at the portal): it counts as absent, and the application's token cookies expire.
A token without a login id counts as absent too.

The marker is not signed: any host under the root domain can write it. A forged marker names
a login that no token of this browser carries, so it can only log the browser out. The
tokens carry the id under their signature.

A logout revokes the login ids it finds in the store (``vok_token.flask.login_records``), expires
the marker, and always leaves a logged-out root header, whatever root header the browser
sent: the class switches a root header it can read, and writes nothing for one that is
absent, empty or cannot be decoded; for those the layer writes a well-formed logged-out one
through the class's own ``remove_root_header_token``.
"""

from __future__ import annotations

import base64
import enum
import json
import re
import secrets
import time
import weakref
from collections.abc import Callable, Collection, Iterator
from typing import TYPE_CHECKING, Any, Final, TypeGuard, cast

import flask

from vok_token.flask import config
from vok_token.flask.config import HEADER_COOKIE_NAMES, TOKEN_COOKIES, Options, TokenConfigError
from vok_token.flask.cookie_header import first_cookie, request_cookies
from vok_token.flask.login_records import CLOCK_SKEW, LoginRecords
from vok_token.flask.parsers import process_store
from vok_token.store import StoreError
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from werkzeug.sansio.response import Response as BaseResponse

__all__ = [
    "AUTH_TIME",
    "LOGIN_BEGAN",
    "LOGIN_ID",
    "Admission",
    "LoginEnded",
    "Logins",
    "is_login_id",
    "logins_of",
    "new_login_id",
]

#: The ``token_info`` member that carries the login id in every token of a login.
LOGIN_ID: Final = "login_id"
#: The ``token_info`` member that carries when the login began, in whole seconds since the epoch:
#: ``VOK_TOKEN_LOGIN_MAX_AGE`` counts from it.
LOGIN_BEGAN: Final = "login_began"
#: The ``token_info`` member that carries when the user last gave their password, in whole
#: seconds since the epoch: the login is fresh for ``VOK_TOKEN_FRESH_LIFETIME`` after it.
AUTH_TIME: Final = "auth_time"
#: A login id: 16 random bytes in URL-safe base64, without padding.
_LOGIN_ID_FORM: Final = re.compile(r"[A-Za-z0-9_-]{22}")
#: The lifetime the class gives the root header, for a marker written without one.
ROOT_HEADER_MAX_AGE: Final = 67108864


def clock() -> float:
    """Seconds since the epoch: the time source of the login lifetimes and of the registry
    of logins (``vok_token.flask.registry``)."""
    return time.time()


def now() -> int:
    """Whole seconds since the epoch, from ``clock``."""
    return int(clock())


def new_login_id() -> str:
    return secrets.token_urlsafe(16)


def is_login_id(value: object) -> TypeGuard[str]:
    return isinstance(value, str) and _LOGIN_ID_FORM.fullmatch(value) is not None


class LoginEnded(ValueError):
    """The login that ``tokens.login(..., login_id=...)`` or ``confirm_login`` was to continue has ended.

    It was logged out, or left idle too long, or is missing from the user's logins. It is a
    ``ValueError``. The user must log in again.
    """


class Admission(enum.Enum):
    """What becomes of a token that verified."""

    #: It belongs to the current login, which is not revoked.
    ADMITTED = "admitted"
    #: It belongs to an earlier login or to one that was logged out: it counts as absent, and
    #: the application's token cookies expire.
    REFUSED = "refused"
    #: The store did not answer: it counts as absent for this request, and the cookies stay.
    UNANSWERED = "unanswered"


class RootHeaderRecorder:
    """Stands for a response in the class's calls, passing every cookie on, and keeps the
    attributes (``domain``, ``max_age``) that the root header was written with."""

    __slots__ = ("attributes", "root_name", "writer")

    def __init__(self, writer: BaseResponse, root_name: str) -> None:
        self.writer = writer
        self.root_name = root_name
        self.attributes: dict[str, Any] | None = None

    def set_cookie(self, key: str, value: str = "", *args: Any, **kwargs: Any) -> None:
        if key == self.root_name:
            self.attributes = dict(kwargs)
        self.writer.set_cookie(key, value, *args, **kwargs)


def logins_of(app: flask.Flask, token_class: type[FlaskToken], options: Options) -> Logins:
    """The login ids of an app, from its settings. A store made from a URL of the settings is
    the app's own, and is closed with its watches when the app goes; a store object given
    stays the giver's, and so does its watch, which every app of that store shares."""
    store = options[config.STORE]
    # Kept as long as any token of the login lives: an access token longer-lived than the
    # refresh token is refused by the record too.
    lifetime = max(token_class.ACCESS_TOKEN_LIFETIME, token_class.REFRESH_TOKEN_LIFETIME)
    max_age, idle_timeout = options[config.LOGIN_MAX_AGE], options[config.IDLE_TIMEOUT]
    if max_age is not None:
        # No token of a login lives past its max age, on any host's clock.
        lifetime = min(lifetime, max_age + CLOCK_SKEW)
    if idle_timeout is not None and idle_timeout <= token_class.ACCESS_TOKEN_LIFETIME:
        raise TokenConfigError(
            f"{config.PREFIX}IDLE_TIMEOUT ({idle_timeout} s) must be longer than "
            f"{config.PREFIX}ACCESS_TOKEN_LIFETIME ({token_class.ACCESS_TOKEN_LIFETIME} s), since a "
            "login in use is renewed only when its access token runs out. Shorten "
            f"{config.PREFIX}ACCESS_TOKEN_LIFETIME, or lengthen {config.PREFIX}IDLE_TIMEOUT."
        )
    records = LoginRecords(store, lifetime, token_class.ACCESS_TOKEN_LIFETIME)
    if (
        store is not None
        and store is not process_store()
        and store is not app.config.get(f"{config.PREFIX}{config.STORE.name}")
    ):
        weakref.finalize(app, records.close)
        weakref.finalize(app, store.close)
    return Logins(
        token_class,
        options[config.LOGIN_MARKER_NAME],
        records,
        header_cookies=options[config.HEADER_COOKIES],
        max_age=max_age,
    )


class Logins:
    """An app's login ids: the check of a token against the marker (and the store), and the
    marker and root header that a login and a logout write."""

    def __init__(
        self,
        token_class: type[FlaskToken],
        marker_name: str,
        records: LoginRecords,
        *,
        header_cookies: bool = True,
        max_age: int | None = None,
    ) -> None:
        taken = {getattr(token_class, setting.name) for setting in (*TOKEN_COOKIES, *HEADER_COOKIE_NAMES)}
        if marker_name in taken:
            raise TokenConfigError(
                f"VOK_TOKEN_LOGIN_MARKER_NAME {marker_name!r} is the name of another of the app's cookies. "
                "Set it to a name of its own."
            )
        self.token_class = token_class
        self.marker_name = marker_name
        self.records = records
        self.header_cookies = header_cookies
        #: ``VOK_TOKEN_LOGIN_MAX_AGE``: seconds from a login's start after which its tokens
        #: are refused (None: no limit).
        self.max_age = max_age
        self.blank = _blank_root_class(token_class)

    # -- reading -----------------------------------------------------------------------------

    def marker(self, request: flask.Request) -> str | None:
        """The login id that the request's marker names, or None (no marker, or not an id;
        always for an app without header cookies, which has no marker)."""
        if not self.header_cookies:
            return None
        value = first_cookie(request.environ, self.marker_name)
        return value if is_login_id(value) else None

    def admit(
        self,
        request: flask.Request,
        token_info: dict[str, Any],
        refreshing: bool,
        ask: Callable[[str], bool | None] | None = None,
    ) -> Admission:
        """Whether a verified token with this ``token_info`` stands for the browser's login:
        its login id is the marker's (an app without header cookies has no marker: its token
        cookies are its own host's alone, and no sibling host's cookie may log its users out)
        the login is not past ``VOK_TOKEN_LOGIN_MAX_AGE`` (its start, ``LOGIN_BEGAN``, is a
        whole number: a token without one counts as absent), and the login was not logged
        out: when ``refreshing``, as the store says (or ``ask``, given the login id, where
        the refresh asks more of the store at once); else as the store's watch of recent
        logouts says, in step in this process."""
        login_id = token_info.get(LOGIN_ID)
        if not is_login_id(login_id) or (self.header_cookies and login_id != self.marker(request)):
            return Admission.REFUSED
        began = token_info.get(LOGIN_BEGAN)
        if not isinstance(began, int) or isinstance(began, bool):
            return Admission.REFUSED
        if self.max_age is not None and began + self.max_age <= now():
            return Admission.REFUSED
        records = self.records
        if ask is not None:
            revoked = ask(login_id)
        elif refreshing:
            revoked = records.is_revoked(login_id)
        else:
            revoked = records.is_recently_revoked(login_id)
        if revoked is None:
            return Admission.UNANSWERED
        return Admission.REFUSED if revoked else Admission.ADMITTED

    def in_request(self, request: flask.Request, known: Collection[str] = ()) -> set[str]:
        """The login ids the request names: those of the tokens that verify, whatever the
        root header says, and the marker's where the store knows that login began.

        A sibling host can set cookies of these names for the whole root domain with a longer
        path, which the browser sends ahead of its own: they must not hide the browser's
        login from its logout. Every token counts (only a signed one names a login). A marker
        anyone can write counts only for a login that began (a browser's own login, where it
        holds none of that login's tokens here): a made-up one is recorded nowhere. Of the
        markers, the first and the last are asked about: the browser's own has the shortest
        path, "/", and comes last. The cookies are read from the raw header
        (``vok_token.flask.cookie_header``), which no quoted value of a sibling's cookies can
        hide them in.

        ``known`` holds login ids that tokens of this request verified with already (the
        logged-in user's). A token is verified only where the login id it claims is not among
        those found so far: verifying it could add nothing else. So the tokens of one login
        cost one verification, however many the browser sends."""
        cookies, blank = request_cookies(request.environ), self.blank
        found = {login_id for login_id in known if is_login_id(login_id)}

        def unknown(name: str) -> Iterator[str]:
            # An empty token would make a reader take the cookie itself: those are skipped.
            for token in filter(None, cookies.get(name, ())):
                if claimed_login_id(token) not in found:
                    yield token

        for token in unknown(blank.ACCESS_TOKEN_NAME):
            _add_login_id(found, blank.parse_access_token(token)[3])
        for token in unknown(blank.REFRESH_SIGNAL_NAME):
            _add_login_id(found, blank.parse_refresh_signal(token)[1])
        for token in unknown(blank.REFRESH_TOKEN_NAME):
            _add_login_id(found, blank.parse_refresh_token(token)[1])
        markers = cookies.get(self.marker_name, []) if self.header_cookies else []
        for marker in {markers[0], markers[-1]} if markers else ():
            if is_login_id(marker) and marker not in found and self.records.has_begun(marker):
                found.add(marker)
        return found

    def check_continued(self, login_id: str) -> None:
        """Raises ``LoginEnded`` where the store holds the login as logged out, and
        ``StoreError`` where it does not answer: a login continued elsewhere (a handoff) gets
        new tokens, which would outlive the logout's record and every copy it was to end."""
        revoked = self.records.is_revoked(login_id)
        if revoked is None:
            raise StoreError(
                "The store did not answer, so the login cannot be continued. Try again once the "
                "store answers."
            )
        if revoked:
            raise LoginEnded(
                "The login that login_id names was logged out. Log the user in anew, without a login_id."
            )

    # -- writing -----------------------------------------------------------------------------

    def begin(self, login_id: str) -> None:
        """Records in the store that a login began or, handed over, goes on with new tokens,
        for as long as those live, so that its marker alone can end it (an app without header
        cookies has no marker)."""
        if self.header_cookies:
            self.records.begin(login_id)

    def write_marker(self, recorder: RootHeaderRecorder, login_id: str) -> None:
        """The marker naming ``login_id``, with the root header's attributes (host-only when
        no root header was written); none for an app without header cookies."""
        if not self.header_cookies:
            return
        attributes = recorder.attributes or {"max_age": ROOT_HEADER_MAX_AGE}
        recorder.writer.set_cookie(self.marker_name, login_id, **{**attributes, "httponly": True})

    def end(self, recorder: RootHeaderRecorder, known: Collection[str] = ()) -> None:
        """At logout: the login ids of the request recorded in the store (``known``: those
        its tokens verified with already, as ``in_request`` takes them), a logged-out root
        header whatever the request held, and the marker expired (an app without header
        cookies only records the logout)."""
        self.records.revoke(self.in_request(flask.request, known))
        if not self.header_cookies:
            return
        if recorder.attributes is None:
            # Nothing the class could switch: an absent, empty or undecodable root header.
            self.blank.remove_root_header_token(cast("BaseResponse", recorder))
        attributes = {**(recorder.attributes or {}), "max_age": 0, "httponly": True}
        recorder.writer.set_cookie(self.marker_name, "dummy", **attributes)


def _add_login_id(found: set[str], token_info: dict[str, Any]) -> None:
    login_id = token_info.get(LOGIN_ID)
    if is_login_id(login_id):
        found.add(login_id)


def claimed_login_id(token: str) -> str | None:
    """The login id that a token's payload claims, read without verifying the token (None
    where it names no text, or cannot be read): only to skip verifying a token whose login
    is known already. The readers merge a claim beside ``token_info`` into it, so that one
    counts first, as there."""
    _header, dot, rest = token.partition(".")
    segment, dot_again, _signature = rest.partition(".")
    if not dot or not dot_again:
        return None
    try:
        payload = json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))
    except (ValueError, RecursionError):  # RecursionError: arrays nested thousands deep
        return None
    if not isinstance(payload, dict):
        return None
    info = payload.get("token_info")
    if LOGIN_ID in payload or not isinstance(info, dict):
        info = payload
    claimed = info.get(LOGIN_ID)
    return claimed if isinstance(claimed, str) else None


def _blank_root_class(token_class: type[FlaskToken]) -> type[FlaskToken]:
    """The app's token class reading every request as though its root header were a
    well-formed one with an empty menu: its readers ignore a logout recorded there, and its
    ``remove_root_header_token`` writes a logged-out root header whatever the request holds.
    The class reaches the root header through ``cls.get_root_header_token``, so this is all
    it takes; keys and settings come from the app's class at each use."""

    def get_root_header_token(cls: type[FlaskToken], header_token: str = "") -> dict[str, Any]:
        return {"login": True, "root_menu": {}, "root_search": None, "root_status": {}}

    namespace = {
        "__module__": token_class.__module__,
        "__doc__": "The app's token class, reading a well-formed root header with an empty menu.",
        "get_root_header_token": classmethod(get_root_header_token),
    }
    return cast("type[FlaskToken]", type("BlankRootToken", (token_class,), namespace))
