"""Logging in and out: the cookies of a login written on a response, a login confirmed, the
logout, and the logins of a user ended.

``TokenManager`` hands each of its methods on to a function here, with the state of the app
it runs for (``vok_token.flask.state``); its docstrings say what each one does.
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any, TypeVar, cast

import flask
from flask import request
from vok_engine import Acl

from vok_token.flask import config
from vok_token.flask.cookies import CookieWriter, expire_tokens
from vok_token.flask.logins import (
    AUTH_TIME,
    LOGIN_BEGAN,
    LOGIN_ID,
    LoginEnded,
    RootHeaderRecorder,
    is_login_id,
    new_login_id,
)
from vok_token.flask.registry import Login
from vok_token.flask.signals import login_confirmed, notify, user_logged_in, user_logged_out
from vok_token.flask.state import AppState
from vok_token.flask.user import (
    READER_CLAIMS,
    CurrentUser,
    RequestLogin,
    current_request,
    keep_login,
    request_login,
)

if TYPE_CHECKING:
    from werkzeug.sansio.response import Response as BaseResponse

__all__ = [
    "confirm_login",
    "cookie_writer",
    "current_login_id",
    "end_login",
    "end_logins",
    "login",
    "logins",
    "logout",
]

_R = TypeVar("_R", bound="BaseResponse")


def cookie_writer(state: AppState, response: BaseResponse) -> BaseResponse:
    """``response``, as the token class sees it: every cookie it sets gets the app's
    attributes (HttpOnly, Secure, SameSite, the root domain)."""
    secure = state.cookie_secure
    writer = CookieWriter(
        response,
        state.httponly,
        request.is_secure if secure is None else secure,
        state.options[config.COOKIE_SAMESITE],
        state.shares_domain,
    )
    return cast("BaseResponse", writer)


def login(
    state: AppState,
    response: _R,
    user_id: str,
    acl: Acl | None,
    profile: dict[str, Any] | None,
    token_info: dict[str, Any] | None,
    apps: list[str] | None,
    login_id: str | None,
    fresh: bool | None,
) -> _R:
    """``TokenManager.login``: the cookies of the login, then ``user_logged_in``."""
    user = write_login(state, response, user_id, acl, profile, token_info, apps, login_id, fresh)
    notify(user_logged_in, user=user)
    return response


def write_login(
    state: AppState,
    response: BaseResponse,
    user_id: str,
    acl: Acl | None,
    profile: dict[str, Any] | None,
    token_info: dict[str, Any] | None,
    apps: list[str] | None,
    login_id: str | None,
    fresh: bool | None,
) -> CurrentUser:
    """The cookies of a login on ``response``, as ``login`` describes them; the user logged in."""
    if not isinstance(user_id, str) or not user_id:
        raise ValueError(f"The user_id must be a non-empty string, not {user_id!r:.60}.")
    if login_id is not None and not is_login_id(login_id):
        raise ValueError(
            f"The login_id {login_id!r:.60} is not a login id. Give one that current_login_id() gives."
        )
    acl = Acl([]) if acl is None else acl
    profile = {} if profile is None else profile
    now = int(time.time())
    continued = login_id is not None
    if login_id is None:
        login_id = new_login_id()
    else:
        state.logins.check_continued(login_id)
    req = current_request()
    began = state.registry.record_login(
        user_id,
        login_id,
        continued,
        state.app_name,
        req.headers.get("User-Agent", ""),
        req.remote_addr or "",
    )
    # Its record lives as long as the tokens issued now: a handed-over login extends it.
    state.logins.begin(login_id)
    cls = state.token_class
    recorder = RootHeaderRecorder(cookie_writer(state, response), cls.ROOT_HEADER_TOKEN_NAME)
    writer = cast("BaseResponse", recorder)
    info = dict(token_info or {})
    info[LOGIN_ID] = login_id
    info[LOGIN_BEGAN] = began
    info.pop(AUTH_TIME, None)
    if fresh or (fresh is None and not continued):
        info[AUTH_TIME] = now
    cls.set_access_token(writer, user_id, acl, profile, info)
    cls.set_refresh_token(writer, user_id, info)
    if state.options[config.HEADER_COOKIES]:
        root = cls.get_root_header_token() if apps is None else None
        if isinstance(root, dict) and root:
            cls.active_root_header_token(writer)
        else:
            cls.set_root_header_token(writer, {"apps": list(apps or [])})
        # The class takes "search" and "status" out of the dict it is given.
        app_info: dict[str, Any] = state.options[config.APP_INFO]
        cls.set_app_header_token(writer, state.app_name, dict(app_info), profile)
    state.logins.write_marker(recorder, info[LOGIN_ID])
    user = CurrentUser(user_id, acl, profile, info, fresh_lifetime=state.options[config.FRESH_LIFETIME])
    _mark_written(user)
    return user


def logout(state: AppState, response: _R) -> _R:
    """``TokenManager.logout``: the logout recorded, the cookies gone, ``user_logged_out``."""
    current = request_login(state, refresh=False)
    user = current.user
    # The request's tokens verified with the user's login id: none of them is verified again.
    verified = user.token_info.get(LOGIN_ID) if user.is_authenticated and not current.written else None
    recorder = RootHeaderRecorder(cookie_writer(state, response), state.token_class.ROOT_HEADER_TOKEN_NAME)
    writer = cast("BaseResponse", recorder)
    if state.options[config.HEADER_COOKIES]:
        state.token_class.remove_all_tokens(writer)
    else:
        expire_tokens(state.token_class, writer, app_header=False)
    state.logins.end(recorder, () if verified is None else (verified,))
    _mark_written(CurrentUser())
    notify(user_logged_out, user=user)
    return response


def confirm_login(state: AppState, response: _R) -> _R:
    """``TokenManager.confirm_login``: new tokens of the current login, fresh, then
    ``login_confirmed``."""
    user = request_login(state).user
    if not user.is_authenticated:
        raise RuntimeError(
            "The request has no logged-in user, whose login confirm_login would confirm. Log "
            "the user in with tokens.login instead."
        )
    info = {key: value for key, value in user.token_info.items() if key not in READER_CLAIMS}
    # The request's own login, admitted: a record the list lost is written again from its
    # tokens, as at a renewal, rather than taken for a login that ended.
    if not state.registry.renew(
        user.id, info[LOGIN_ID], info[LOGIN_BEGAN], state.app_name, current_request().remote_addr or ""
    ):
        raise LoginEnded(
            "The login was idle longer than VOK_TOKEN_IDLE_TIMEOUT, and has ended. Send the user "
            "to log in again."
        )
    confirmed = write_login(
        state, response, user.id, user.acl, user.profile, info, None, info[LOGIN_ID], fresh=True
    )
    notify(login_confirmed, user=confirmed)
    return response


def current_login_id(state: AppState) -> str | None:
    """``TokenManager.current_login_id``: the marker's login, or without header cookies the
    logged-in user's."""
    if not state.options[config.HEADER_COOKIES]:
        user = request_login(state).user
        login_id: str | None = user.token_info[LOGIN_ID] if user.is_authenticated else None
        return login_id
    return state.logins.marker(current_request())


def logins(state: AppState, user_id: str) -> list[Login]:
    """``TokenManager.logins``: the user's logins that have not ended, newest first."""
    return state.registry.logins(_user_id(user_id))


def end_login(state: AppState, login_id: str) -> None:
    """``TokenManager.end_login``: the login ended at every app, worker and host."""
    if not is_login_id(login_id):
        raise ValueError(
            f"The login_id {login_id!r:.60} is not a login id. Give one that Login.id or "
            "current_login_id() gives."
        )
    state.registry.end_login(login_id)


def end_logins(state: AppState, user_id: str, keep: str | None = None) -> int:
    """``TokenManager.end_logins``: every login of the user but ``keep`` ended; how many."""
    if keep is not None and not is_login_id(keep):
        raise ValueError(
            f"The keep {keep!r:.60} is not a login id. Give one that Login.id or current_login_id() "
            "gives, or None."
        )
    return state.registry.end_logins(_user_id(user_id), keep)


def _mark_written(user: CurrentUser) -> None:
    """The rest of the request sees ``user``, and its response keeps the cookies written."""
    if flask.has_request_context():
        keep_login(RequestLogin(current_request(), user, written=True))


def _user_id(user_id: str) -> str:
    if not isinstance(user_id, str) or not user_id:
        raise ValueError(f"The user_id must be a non-empty string, not {user_id!r:.60}.")
    return user_id
