"""The applications' own pages: taking a login over from the portal."""

from __future__ import annotations

import time
from typing import Any

from flask import Blueprint, abort, redirect, request
from flask.typing import ResponseReturnValue
from werkzeug.wrappers import Response as BaseResponse

from vok_token.demo.context import PORTAL, site, site_url, tokens
from vok_token.demo.handoff import (
    STATE_LIFETIME,
    is_canonical,
    new_state,
    state_cookie_name,
    state_hash,
    state_matches,
)
from vok_token.demo.portal import login_info
from vok_token.demo.users import may_open
from vok_token.flask import LoginEnded, safe_next
from vok_token.flask.logins import is_login_id
from vok_token.store import StoreError

bp = Blueprint("apps", __name__)

STATE_PATH = "/sso"


def state_cookie() -> tuple[str, dict[str, Any]]:
    """The state cookie's name and attributes. Where this site's cookies are Secure (over
    HTTPS, or always with ``VOK_TOKEN_COOKIE_SECURE = True``) it is the ``__Host-`` cookie on
    "/", which only this host can set; else the plain one on STATE_PATH."""
    setting = tokens().cookie_secure
    secure = request.is_secure if setting is None else setting
    path = "/" if secure else STATE_PATH  # a __Host- cookie must have Path=/
    return state_cookie_name(secure), {"path": path, "secure": secure, "httponly": True, "samesite": "Lax"}


def handoff_redirect(next_path: str) -> BaseResponse:
    """Sends the browser to the portal for a handoff back to ``next_path``, with a new state
    in a host-only cookie of this application that the callback checks; the portal gets the
    state's hash only."""
    state = new_state()
    query = {"app": site().name, "state_hash": state_hash(state), "next": next_path}
    response = redirect(site_url(PORTAL, "/sso", **query), 303)
    name, attributes = state_cookie()
    response.set_cookie(name, state, max_age=STATE_LIFETIME, **attributes)
    return response


@bp.get("/sso/start")
def start_handoff() -> ResponseReturnValue:
    """The way to the portal's login from an application page."""
    return handoff_redirect(safe_next(request.args.get("next")))


@bp.get("/sso/callback")
def take_handoff() -> ResponseReturnValue:
    """Logs the user in with the portal's handoff token: valid, for this application, asked
    for by this browser (its one state cookie), and not used before. The login continues the
    portal's login, the one the token names, unless that login has ended (a logout, or a
    password change or reset that ended the user's logins), and writes the marker of the
    browser's current login anew; the marker the request holds binds nothing, since any host
    under the root domain can write it."""
    here = site()
    token = request.args.get("token", "")
    user_id, token_info = (
        here.demo.handoff_class.parse_confirm_token(token) if is_canonical(token) else ("", {})
    )
    user = here.demo.users.get(user_id) if user_id else None
    nonce, expires, login_id = token_info.get("nonce"), token_info.get("exp"), token_info.get("login_id")
    name, attributes = state_cookie()
    if (
        user is None
        or token_info.get("app") != here.name
        or not may_open(user.acl, here.name)
        or not state_matches(request.cookies.getlist(name), token_info.get("state_hash"))
        or not is_login_id(login_id)
        or not isinstance(nonce, str)
        or not used_once(nonce, expires if isinstance(expires, int) else time.time())
    ):
        abort(400, "This login link is invalid, has expired or has been used.")
    response = redirect(safe_next(token_info.get("next")), 303)
    response.delete_cookie(name, **attributes)
    try:
        return tokens().login(response, user.user_id, user.acl, user.profile, login_info(), login_id=login_id)
    except LoginEnded:  # ended since the portal made the token
        abort(400, "This login link is invalid, has expired or has been used.")
    except StoreError:
        abort(503, "Logins cannot be handed over right now; try again in a moment.")


def used_once(nonce: str, expires: float) -> bool:
    try:
        return site().demo.handoffs.use(nonce, expires)
    except StoreError:
        abort(503, "Logins cannot be handed over right now; try again in a moment.")
