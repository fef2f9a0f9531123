"""The applications' own pages: taking a login over from the portal."""

from __future__ import annotations

import time

from flask import Blueprint, abort, redirect, request
from flask.typing import ResponseReturnValue
from werkzeug.wrappers import Response as BaseResponse

from vok_token.demo.context import PORTAL, site, site_url, tokens
from vok_token.demo.handoff import STATE_COOKIE, STATE_LIFETIME, is_canonical, new_state, state_matches
from vok_token.demo.portal import session_info
from vok_token.demo.users import may_open
from vok_token.flask import LoginEnded, safe_next
from vok_token.store import StoreError

bp = Blueprint("apps", __name__)

STATE_PATH = "/sso"


def handoff_redirect(next_path: str) -> BaseResponse:
    """Sends the browser to the portal for a handoff back to ``next_path``, with a new state
    value in a host-only cookie of this application that the callback checks."""
    state = new_state()
    response = redirect(site_url(PORTAL, "/sso", app=site().name, state=state, next=next_path), 303)
    response.set_cookie(
        STATE_COOKIE,
        state,
        max_age=STATE_LIFETIME,
        path=STATE_PATH,
        secure=request.is_secure,
        httponly=True,
        samesite="Lax",
    )
    return response


@bp.get("/sso/start")
def start_handoff() -> ResponseReturnValue:
    """The way to the portal's login from an application page."""
    return handoff_redirect(safe_next(request.args.get("next")))


@bp.get("/sso/callback")
def take_handoff() -> ResponseReturnValue:
    """Logs the user in with the portal's handoff token: valid, for this application, from the
    user's current session and the browser's current login, asked for by this browser, and
    not used before."""
    here = site()
    token = request.args.get("token", "")
    user_id, token_info = (
        here.demo.handoff_class.parse_confirm_token(token) if is_canonical(token) else ("", {})
    )
    user = here.demo.users.get(user_id) if user_id else None
    nonce, expires, login_id = token_info.get("nonce"), token_info.get("exp"), token_info.get("login_id")
    if (
        user is None
        or token_info.get("app") != here.name
        or token_info.get("session") != user.session
        or not may_open(user.acl, here.name)
        or not state_matches(request.cookies.get(STATE_COOKIE), token_info.get("state"))
        or not isinstance(login_id, str)
        or login_id != tokens().current_login_id()
        or not isinstance(nonce, str)
        or not used_once(nonce, expires if isinstance(expires, int) else time.time())
    ):
        abort(400, "This login link is invalid, has expired or has been used.")
    response = redirect(safe_next(token_info.get("next")), 303)
    response.delete_cookie(
        STATE_COOKIE, path=STATE_PATH, secure=request.is_secure, httponly=True, samesite="Lax"
    )
    try:
        return tokens().login(
            response, user.user_id, user.acl, user.profile, session_info(user), login_id=login_id
        )
    except LoginEnded:  # logged out since the portal made the token
        abort(400, "This login link is invalid, has expired or has been used.")
    except StoreError:
        abort(503, "Logins cannot be handed over right now; try again in a moment.")


def used_once(nonce: str, expires: float) -> bool:
    try:
        return site().demo.handoffs.use(nonce, expires)
    except StoreError:
        abort(503, "Logins cannot be handed over right now; try again in a moment.")
