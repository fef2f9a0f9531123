"""What every site of the demo has: the home page, logout, the page header and error pages."""

from __future__ import annotations

import time
from typing import Any

from flask import Blueprint, abort, make_response, redirect, render_template, request, url_for
from flask.typing import ResponseReturnValue
from werkzeug.exceptions import HTTPException, InternalServerError
from werkzeug.wrappers import Response as BaseResponse

from vok_token.demo import apps, header
from vok_token.demo.context import site, tokens
from vok_token.demo.keyring import key_ring
from vok_token.demo.users import allows, may_open
from vok_token.flask import current_user, login_required, safe_next

bp = Blueprint("common", __name__)


@bp.app_context_processor
def page_header() -> dict[str, Any]:
    """The page header's values, from the header cookies: checked, never trusted."""
    cls = tokens().token_class
    here = site()
    return {
        "site": here,
        "root": header.root_header(cls.get_root_header_token(), here.demo.root_domain, request.scheme),
        "app_header": header.app_header(cls.get_app_header_token()),
        "portal_login_url": portal_login_url(),
        "current_user": current_user,
    }


def portal_login_url() -> str:
    """The portal's login form; from an application, the way there that hands the login back
    to this page."""
    if site().is_portal:
        return url_for("portal.login")
    return url_for("apps.start_handoff", next=next_path())


def next_path() -> str:
    """Where to come back to after a login: this page (for the refresh view, its ``next``)."""
    if request.endpoint == "vok_token.refresh":
        return safe_next(request.args.get("next"))
    return safe_next(request.full_path.rstrip("?"))


def unauthorized() -> ResponseReturnValue:
    """A request that needs a login: the portal shows its login form; an application asks the
    portal for the login when the root header says there is one, else says how to log in."""
    here = site()
    login = header.root_header(tokens().token_class.get_root_header_token(), "", "").login
    response: BaseResponse
    if request.method not in ("GET", "HEAD"):
        response = make_response(render_template("message.html", text="Log in first."), 401)
    elif here.is_portal:
        response = redirect(tokens().login_url(next_path()), 303)
    elif login:
        response = apps.handoff_redirect(next_path())
    else:
        response = make_response(render_template("logged_out.html", logged_out=login is False), 401)
    cls = tokens().token_class
    if login is False and {cls.ACCESS_TOKEN_NAME, cls.REFRESH_SIGNAL_NAME} & request.cookies.keys():
        # Logged out on another site: this site's token cookies are left-overs; take them away.
        tokens().logout(response)
    return response


def needs_reauth() -> ResponseReturnValue:
    """A page that needs a fresh login, asked for with a stale one (the portal's password
    change): a GET goes to the page that asks the password again, and comes back after it;
    another method gets that page at once, and its form is dropped unread."""
    if request.method in ("GET", "HEAD"):
        return redirect(tokens().reauth_url(next_path()), 303)
    return render_template("reauth.html", next=next_path()), 401


@bp.get("/")
@login_required
def home() -> ResponseReturnValue:
    here = site()
    if not may_open(current_user.acl, here.name):
        abort(403, f"{current_user.id} may not open {here.title}.")
    info = current_user.token_info
    lifetime = tokens().token_class.ACCESS_TOKEN_LIFETIME
    expires = whole(info.get("exp"), 0)
    issued = expires - lifetime
    login_time = whole(info.get("login_time"), issued)
    user = here.demo.users.get(current_user.id)
    return render_template(
        "home.html",
        acl_rules=current_user.acl.get_display_data()["content"],
        expires_in=max(0, int(expires - time.time())),
        # exp is rounded to the second: a token issued two or more seconds after the login
        # came from the refresh token.
        renewed=issued - login_time >= 2,
        keys=key_ring(tokens().token_class) if here.is_portal else [],
        may_rotate=allows(current_user.acl, "portal/keys", "rotate"),
        confirmed=user is not None and user.confirmed,
    )


def whole(value: object, default: int) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) else default


@bp.post("/logout")
def logout() -> ResponseReturnValue:
    """Logs out everywhere: the shared root header says so, and this site's tokens go."""
    return tokens().logout(redirect(url_for("common.home"), 303))


@bp.app_errorhandler(HTTPException)
def http_error(error: HTTPException) -> ResponseReturnValue:
    return render_template("message.html", text=error.description or error.name), error.code or 500


@bp.app_errorhandler(InternalServerError)
def server_error(error: InternalServerError) -> ResponseReturnValue:
    # Flask has logged the exception already; this only draws the page.
    text = "Something went wrong on our side; the error is in the server's log."
    return render_template("message.html", text=text), 500
