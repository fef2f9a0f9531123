"""The applications' own page: taking a login over from the portal."""

from __future__ import annotations

import time

from flask import Blueprint, abort, redirect, request
from flask.typing import ResponseReturnValue

from vok_token.demo.context import site, tokens
from vok_token.demo.handoff import is_canonical
from vok_token.demo.portal import session_info
from vok_token.demo.users import may_open
from vok_token.flask import safe_next

bp = Blueprint("apps", __name__)


@bp.get("/sso/callback")
def take_handoff() -> ResponseReturnValue:
    """Logs the user in with the portal's handoff token: valid, for this application, from the
    user's current session, and not used before."""
    here = site()
    token = request.args.get("token", "")
    user_id, token_info = (
        here.demo.handoff_class.parse_confirm_token(token) if is_canonical(token) else ("", {})
    )
    user = here.demo.users.get(user_id) if user_id else None
    nonce, expires = token_info.get("nonce"), token_info.get("exp")
    if (
        user is None
        or token_info.get("app") != here.name
        or token_info.get("session") != user.session
        or not may_open(user.acl, here.name)
        or not isinstance(nonce, str)
        or not here.demo.handoffs.use(nonce, expires if isinstance(expires, int) else time.time())
    ):
        abort(400, "This login link is invalid, has expired or has been used.")
    response = redirect(safe_next(token_info.get("next")), 303)
    return tokens().login(response, user.user_id, user.acl, user.profile, session_info(user))
