"""The current user: read from the request's tokens (or a refresh) once, kept in ``flask.g``."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, cast

import flask
from flask import current_app, g, request
from vok_engine import Acl
from werkzeug.local import LocalProxy

from vok_token.flask.logins import Admission, Logins
from vok_token.flask.urls import path_matches
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from vok_token.flask.manager import TokenManager

__all__ = ["CurrentUser", "current_user"]

#: ``load_user(user_id, token_info)`` gives ``(acl, profile)``, or None to refuse a refresh.
UserLoader = Callable[[str, dict[str, Any]], "tuple[Acl, dict[str, Any]] | None"]

EXTENSION: Final = "vok_token"
_STATE: Final = "_vok_token_state"
# Claims that the class's readers merge into token_info; a new token gets fresh ones.
READER_CLAIMS: Final = ("name", "exp", "iss")


class CurrentUser:
    """The user of the current request, as the access token (or a refresh) names them.

    The anonymous user has the id ``""``, an empty ``Acl`` and empty dicts.
    """

    __slots__ = ("acl", "id", "profile", "refreshed", "token_info")

    def __init__(
        self,
        user_id: str = "",
        acl: Acl | None = None,
        profile: dict[str, Any] | None = None,
        token_info: dict[str, Any] | None = None,
        refreshed: bool = False,
    ) -> None:
        self.id = user_id
        self.acl = acl if acl is not None else Acl([])
        self.profile = profile if profile is not None else {}
        self.token_info = token_info if token_info is not None else {}
        #: True when this request's access token was issued from the refresh token.
        self.refreshed = refreshed

    @property
    def is_authenticated(self) -> bool:
        """True for a user with an id, False for the anonymous user."""
        return bool(self.id)

    def __repr__(self) -> str:
        return f"<CurrentUser {self.id!r}>" if self.id else "<CurrentUser anonymous>"


@dataclasses.dataclass(slots=True)
class RequestState:
    """What the extension learned about one request."""

    request: flask.Request  # the request it belongs to
    user: CurrentUser
    refresh: bool = False  # issue a new access token for user on the response
    revoked: bool = False  # the user loader refused: expire this site's token cookies
    may_refresh: bool = False  # a refresh signal, with the refresh token kept to its own path
    written: bool = False  # login or logout wrote the cookies in this request


def current_request() -> flask.Request:
    """The request object itself: one context lookup instead of one per attribute."""
    return cast("LocalProxy[flask.Request]", request)._get_current_object()


def stored_state() -> RequestState | None:
    """The current request's state, or None before the extension has read the request.

    ``g`` belongs to the app context, which requests share where one was pushed around them
    (a test's ``with app.app_context():``); a state is kept for the request it belongs to.
    """
    # The object behind g, looked up once: this runs a few times in every request.
    app_globals = cast("LocalProxy[Any]", g)._get_current_object()
    state: RequestState | None = vars(app_globals).get(_STATE)
    return state if state is not None and state.request is current_request() else None


def store_state(state: RequestState) -> RequestState:
    setattr(g, _STATE, state)
    return state


def read_user(
    token_class: type[FlaskToken], refresh: bool, load_user: UserLoader | None, logins: Logins
) -> RequestState:
    """The current request's user: the access token's; else, with ``refresh``, the refresh
    token's as ``load_user`` gives them now, to be issued a new access token. A token that
    ``logins`` does not admit counts as absent; one it refuses expires the token cookies."""
    req = current_request()
    state = RequestState(req, CurrentUser())
    user_id, acl, profile, token_info = token_class.parse_access_token()
    if user_id and isinstance(acl, Acl):
        admission = logins.admit(req, token_info, refreshing=False)
        if admission is Admission.ADMITTED:
            return RequestState(req, CurrentUser(user_id, acl, profile, token_info))
        state.revoked = admission is Admission.REFUSED
    if not refresh:
        return state
    if token_class.REFRESH_TOKEN_NAME in req.cookies:
        user_id, token_info = token_class.parse_refresh_token()
        if user_id:
            admission = logins.admit(req, token_info, refreshing=True)
            if admission is Admission.ADMITTED:
                _load_refreshed_user(state, user_id, token_info, load_user)
            state.revoked = state.revoked or admission is Admission.REFUSED
    elif not path_matches(req.script_root + req.path, token_class.REFRESH_TOKEN_PATH):
        # The refresh token goes to its own path only; the signal says that one may exist.
        user_id, token_info = token_class.parse_refresh_signal()
        if user_id:
            admission = logins.admit(req, token_info, refreshing=False)
            state.may_refresh = admission is Admission.ADMITTED
            state.revoked = state.revoked or admission is Admission.REFUSED
    return state


def _load_refreshed_user(
    state: RequestState, user_id: str, token_info: dict[str, Any], load_user: UserLoader | None
) -> None:
    if load_user is None:
        raise RuntimeError("implicit refresh needs a user loader: decorate one with @manager.user_loader")
    for claim in READER_CLAIMS:
        token_info.pop(claim, None)
    loaded = current_app.ensure_sync(load_user)(user_id, token_info)
    if loaded is None:
        state.revoked = True
        return
    acl, profile = loaded
    if not isinstance(acl, Acl) or not isinstance(profile, dict):
        raise TypeError("the user loader must return (acl, profile): an Acl and a dict, or None")
    state.user = CurrentUser(user_id, acl, profile, token_info, refreshed=True)
    state.refresh = True


def current_manager() -> TokenManager:
    """The TokenManager of the current app."""
    manager = current_app.extensions.get(EXTENSION)
    if manager is None:
        raise RuntimeError(f"no TokenManager on the app {current_app.name!r}: call TokenManager(app) first")
    return cast("TokenManager", manager)


def _current_user() -> CurrentUser:
    return current_manager().user()


#: The user of the current request; read once per request, on first use.
current_user: CurrentUser = cast(CurrentUser, LocalProxy(_current_user))
