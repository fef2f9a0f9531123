"""The current user: read from the request's tokens (or a refresh) once, kept in ``flask.g``,
and ``current_user`` in templates."""

from __future__ import annotations

import dataclasses
import time
from typing import Any, Final, cast

import flask
from flask import current_app, request
from vok_engine import Acl
from werkzeug.local import LocalProxy

from vok_token.flask import config
from vok_token.flask.cookie_header import request_cookies
from vok_token.flask.logging import note_tossed_cookie, note_unverified_token
from vok_token.flask.login_records import CLOCK_SKEW
from vok_token.flask.logins import AUTH_TIME, LOGIN_BEGAN, LOGIN_ID, Admission
from vok_token.flask.state import AppState, UserLoader, current_app_state
from vok_token.flask.urls import path_matches

__all__ = ["CurrentUser", "current_user", "user_context"]

_LOGIN: Final = "_vok_token_login"
# Claims that the class's readers merge into token_info; a new token gets fresh ones.
READER_CLAIMS: Final = ("name", "exp", "iss")


class CurrentUser:
    """The user of the current request, as the access token or a refresh names them.

    The anonymous user has the id ``""``, an empty ``Acl`` and empty dicts.

    :param user_id: The id of the user; ``""`` for the anonymous user.
    :param acl: The user's rights. None gives no rights.
    :param profile: The user's profile. None gives an empty one.
    :param token_info: The claims the tokens carry. None gives none.
    :param refreshed: Whether this request's access token was issued from the refresh token.
    :param fresh_until: Until when the login is fresh, in seconds since the epoch.
    :param fresh_lifetime: Seconds a login stays fresh, instead of ``fresh_until``. Then
        ``fresh_until`` is worked out from the ``auth_time`` of ``token_info`` when first read.
    """

    __slots__ = ("_fresh_lifetime", "_fresh_until", "acl", "id", "profile", "refreshed", "token_info")

    def __init__(
        self,
        user_id: str = "",
        acl: Acl | None = None,
        profile: dict[str, Any] | None = None,
        token_info: dict[str, Any] | None = None,
        refreshed: bool = False,
        *,
        fresh_until: float | None = None,
        fresh_lifetime: int | None = None,
    ) -> None:
        self.id = user_id
        self.acl = acl if acl is not None else Acl([])
        self.profile = profile if profile is not None else {}
        self.token_info = token_info if token_info is not None else {}
        #: True when this request's access token was issued from the refresh token.
        self.refreshed = refreshed
        self._fresh_until = fresh_until
        # With a lifetime, fresh_until comes from token_info's auth_time when first read:
        # most requests never ask.
        self._fresh_lifetime = fresh_lifetime

    @property
    def fresh_until(self) -> float | None:
        """Until when (seconds since the epoch) the login is fresh; None: it is not."""
        lifetime = self._fresh_lifetime
        if lifetime is not None:
            self._fresh_lifetime = None
            self._fresh_until = fresh_until_of(self.token_info, lifetime)
        return self._fresh_until

    @fresh_until.setter
    def fresh_until(self, value: float | None) -> None:
        self._fresh_lifetime = None
        self._fresh_until = value

    @property
    def is_authenticated(self) -> bool:
        """True for a user with an id, False for the anonymous user."""
        return bool(self.id)

    @property
    def is_anonymous(self) -> bool:
        """True for the anonymous user (as Flask-Login's ``current_user.is_anonymous``)."""
        return not self.id

    @property
    def is_fresh(self) -> bool:
        """True for a user who gave their password within ``VOK_TOKEN_FRESH_LIFETIME``.

        The time comes from the tokens' ``auth_time``, which a refresh keeps. It is False for
        the anonymous user, a login continued from elsewhere, and a stale login. It is
        Flask-Login's ``login_fresh()``.
        """
        until = self.fresh_until
        return bool(self.id) and until is not None and time.time() < until

    def __repr__(self) -> str:
        return f"<CurrentUser {self.id!r}>" if self.id else "<CurrentUser anonymous>"


@dataclasses.dataclass(slots=True)
class RequestLogin:
    """What the extension learned about one request: its login."""

    request: flask.Request  # the request it belongs to
    user: CurrentUser
    refresh: bool = False  # issue a new access token for user on the response
    revoked: bool = False  # the user loader refused: expire this site's token cookies
    may_refresh: bool = False  # a refresh signal, with the refresh token kept to its own path
    written: bool = False  # login or logout wrote the cookies in this request


def current_request() -> flask.Request:
    """The request object itself: one context lookup instead of one per attribute."""
    return cast("LocalProxy[flask.Request]", request)._get_current_object()


def known_login() -> RequestLogin | None:
    """The current request's login, or None before the extension has read the request.

    It is kept on the request object itself: ``g`` belongs to the app context, which
    requests share where one was pushed around them (a test's ``with app.app_context():``).
    """
    login: RequestLogin | None = vars(current_request()).get(_LOGIN)
    return login


def keep_login(login: RequestLogin) -> RequestLogin:
    vars(login.request)[_LOGIN] = login
    return login


def request_login(state: AppState, refresh: bool | None = None) -> RequestLogin:
    """What the extension knows about the current request, read on first use; ``refresh``
    (default: ``VOK_TOKEN_IMPLICIT_REFRESH``) renews a missing access token."""
    login = known_login()
    if login is None:
        if refresh is None:
            refresh = state.options[config.IMPLICIT_REFRESH]
        login = keep_login(read_login(state, refresh))
    return login


def read_login(state: AppState, refresh: bool) -> RequestLogin:
    """The current request's user: the access token's, unless its login was logged out (with
    ``VOK_TOKEN_CHECK_EVERY_REQUEST`` as the user loader gives them now); else, with ``refresh``, the refresh
    token's as the user loader gives them now, to be issued a new access token. A token that
    the app's logins do not admit counts as absent; one they refuse expires the token cookies."""
    req = current_request()
    token_class, logins = state.token_class, state.logins
    cookies = request_cookies(req.environ)
    verified = revoked = False
    access = single_token(cookies, token_class.ACCESS_TOKEN_NAME)
    if access:
        user_id, acl, profile, token_info = token_class.parse_access_token(access)
        if user_id and isinstance(acl, Acl):
            verified = True
            admission = logins.admit(req, token_info, refreshing=False)
            if admission is Admission.ADMITTED:
                if state.options[config.CHECK_EVERY_REQUEST]:
                    return _checked_user(state, req, user_id, token_info)
                lifetime = state.options[config.FRESH_LIFETIME]
                return RequestLogin(
                    req, CurrentUser(user_id, acl, profile, token_info, fresh_lifetime=lifetime)
                )
            revoked = admission is Admission.REFUSED
    login = RequestLogin(req, CurrentUser(), revoked=revoked)
    if not verified and token_class.ACCESS_TOKEN_NAME in cookies:
        note_unverified_token(
            token_class, cookies[token_class.ACCESS_TOKEN_NAME][0], token_class.ACCESS_TOKEN_NAME
        )
    if not refresh:
        return login
    if token_class.REFRESH_TOKEN_NAME in cookies:
        refresh_token = single_token(cookies, token_class.REFRESH_TOKEN_NAME)
        user_id, token_info = token_class.parse_refresh_token(refresh_token) if refresh_token else ("", {})
        if user_id:
            renewal = state.registry.renewal(user_id)
            admission = logins.admit(req, token_info, refreshing=True, ask=renewal.ask)
            if admission is Admission.ADMITTED:
                if renewal.renew(
                    token_info[LOGIN_ID], token_info[LOGIN_BEGAN], state.app_name, req.remote_addr or ""
                ):
                    _load_refreshed_user(state, login, user_id, token_info)
                else:
                    admission = Admission.REFUSED  # idle too long: it ended here
            login.revoked = login.revoked or admission is Admission.REFUSED
        elif refresh_token is not None:
            note_unverified_token(token_class, refresh_token, token_class.REFRESH_TOKEN_NAME)
    elif not path_matches(req.script_root + req.path, token_class.REFRESH_TOKEN_PATH):
        # The refresh token goes to its own path only; the signal says that one may exist.
        signal = single_token(cookies, token_class.REFRESH_SIGNAL_NAME)
        user_id, token_info = token_class.parse_refresh_signal(signal) if signal else ("", {})
        if user_id:
            admission = logins.admit(req, token_info, refreshing=False)
            login.may_refresh = admission is Admission.ADMITTED
            login.revoked = login.revoked or admission is Admission.REFUSED
    return login


def fresh_until_of(token_info: dict[str, Any], lifetime: int) -> float | None:
    """Until when the login of a token with this ``token_info`` is fresh (seconds since the
    epoch): ``lifetime`` after its ``auth_time``. None where it has none, or one that is not
    a whole number of seconds after 1970 and at most ``CLOCK_SKEW`` ahead of this host's
    clock."""
    auth_time = token_info.get(AUTH_TIME)
    if type(auth_time) is not int:  # bool, float and str are refused too
        return None
    now = time.time()
    if not 0 < auth_time <= now + CLOCK_SKEW:
        return None
    return min(auth_time, now) + lifetime


def single_token(cookies: dict[str, list[str]], name: str) -> str | None:
    """The value of the token cookie ``name``, or None where the request carries none, or
    (with a warning) two or more.

    Token cookies are host-only, but a sibling host under the root domain can set one of the
    same name for the whole domain (cookie tossing), holding another user's token; the browser
    then sends both, in an order the server cannot trust. Such a token counts as absent.
    """
    values = cookies.get(name)
    if values is None:
        return None
    if len(values) == 1:
        return values[0]
    note_tossed_cookie(name, len(values))
    return None


def _checked_user(
    state: AppState, req: flask.Request, user_id: str, token_info: dict[str, Any]
) -> RequestLogin:
    """A valid access token's user as the user loader gives them now; refused, anonymous."""
    given = {key: value for key, value in token_info.items() if key not in READER_CLAIMS}
    loaded = ask_user_loader(state.callbacks.user_loader, user_id, given)
    if loaded is None:
        return RequestLogin(req, CurrentUser(), revoked=True)
    acl, profile = loaded
    user = CurrentUser(user_id, acl, profile, token_info, fresh_lifetime=state.options[config.FRESH_LIFETIME])
    return RequestLogin(req, user)


def _load_refreshed_user(
    state: AppState, login: RequestLogin, user_id: str, token_info: dict[str, Any]
) -> None:
    for claim in READER_CLAIMS:
        token_info.pop(claim, None)
    loaded = ask_user_loader(state.callbacks.user_loader, user_id, token_info)
    if loaded is None:
        login.revoked = True
        return
    acl, profile = loaded
    # The refresh token's auth_time: a renewed access token is no fresher than the login.
    until = fresh_until_of(token_info, state.options[config.FRESH_LIFETIME])
    login.user = CurrentUser(user_id, acl, profile, token_info, refreshed=True, fresh_until=until)
    login.refresh = True


def ask_user_loader(
    load_user: UserLoader | None, user_id: str, token_info: dict[str, Any]
) -> tuple[Acl, dict[str, Any]] | None:
    """``(acl, profile)`` as the user loader gives them, with an empty ``Acl`` for no rights
    and an empty dict for no profile; None where it refuses the user."""
    if load_user is None:
        raise RuntimeError("The app has no user loader. Decorate one with @tokens.user_loader.")
    loaded = current_app.ensure_sync(load_user)(user_id, token_info)
    if loaded is None:
        return None
    try:
        acl, profile = loaded
    except (TypeError, ValueError):
        acl = profile = loaded  # refused below
    acl = Acl([]) if acl is None else acl
    profile = {} if profile is None else profile
    if not isinstance(acl, Acl) or not isinstance(profile, dict):
        raise TypeError(
            f"The user loader returned {type(loaded).__name__}. Return (acl, profile), an Acl and a "
            "dict (None for either: no rights, no profile), or None to refuse the user."
        )
    return acl, profile


def _current_user() -> CurrentUser:
    login = known_login()  # read already, in most requests: no need of the app's state
    return (login if login is not None else request_login(current_app_state())).user


#: The user of the current request; read once per request, on first use.
current_user: CurrentUser = cast(CurrentUser, LocalProxy(_current_user))


def user_context() -> dict[str, CurrentUser]:
    """The context processor ``init_app`` installs: ``current_user`` in every template of an
    app the extension serves, as in its views. The user is read from the cookies only when a
    template uses it."""
    return {"current_user": current_user}
