"""The portal's own pages: login, password reset, e-mail confirmation and its outbox, the key
ring's rotation, and the handoff of a login to an application."""

from __future__ import annotations

import functools
import logging
import time
from typing import TYPE_CHECKING, Any
from urllib.parse import urlencode

from flask import Blueprint, abort, redirect, render_template, request, url_for
from flask.typing import ResponseReturnValue

from vok_token.demo.context import APPLICATIONS, site, site_url, tokens
from vok_token.demo.handoff import is_state_hash, new_nonce
from vok_token.demo.users import User, allows, may_open
from vok_token.flask import TokenManager, TooManyAttempts, current_user, login_required, safe_next

if TYPE_CHECKING:
    from vok_token.demo.sites import Demo

bp = Blueprint("portal", __name__)

MIN_PASSWORD = 8
#: A longer user name names nobody: it is looked up as the empty name.
MAX_USER_NAME = 256

log = logging.getLogger(__name__)


def session_info(user: User) -> dict[str, Any]:
    """The token_info of a new login: the user's session number, checked at every refresh."""
    return {"session": user.session, "site": site().name, "login_time": int(time.time())}


def login_page(error: str | None = None) -> str:
    demo = site().demo
    return render_template(
        "login.html",
        next=safe_next(request.values.get("next")),
        error=error,
        default_password=demo.password if demo.password_is_default else None,
    )


@bp.route("/login", methods=["GET", "POST"])
def login() -> ResponseReturnValue:
    if request.method == "GET":
        return login_page()
    demo = site().demo
    user_id = request.form.get("user_id", "").strip()
    password = request.form.get("password", "")
    if not user_id or not password:
        return login_page("Enter your user name and your password."), 401
    # Counted before the password is checked; beyond a limit, no check and the form again.
    try:
        demo.login_throttle.check(user_id)
    except TooManyAttempts as refused:
        return login_page(refused.description), 429, {"Retry-After": str(refused.retry_after)}
    user = demo.users.authenticate(user_id, password)
    if user is None:
        return login_page("Wrong user name or password."), 401
    demo.login_throttle.succeeded(user_id)
    response = redirect(safe_next(request.form.get("next")), 303)
    return tokens().login(response, user.user_id, user.acl, user.profile, session_info(user), apps=user.apps)


@bp.route("/reset", methods=["GET", "POST"])
def request_reset() -> ResponseReturnValue:
    """Mails a password-reset link to a known user. The request does the same for any name:
    it hands the name to the mailer, whose thread looks the user up and writes the mail."""
    if request.method == "GET":
        return render_template("reset_request.html")
    demo = site().demo
    user_id = request.form.get("user_id", "").strip()
    try:
        demo.reset_throttle.check(user_id)  # counted alike whether the user exists or not
    except TooManyAttempts as refused:
        return (
            render_template("message.html", text=refused.description),
            429,
            {"Retry-After": str(refused.retry_after)},
        )
    # Mailed links name the site by its configured host and port, never by the request's.
    page = tokens().external_url("portal.reset_password")
    name = user_id if len(user_id) <= MAX_USER_NAME else ""
    demo.mailer.post(functools.partial(mail_reset_link, demo, tokens(), name, page))
    return render_template("reset_request.html", sent=True)


def mail_reset_link(demo: Demo, manager: TokenManager, user_id: str, page: str) -> None:
    """In the mailer's thread: the link to ``page`` with a reset token, if the user exists."""
    user = demo.users.get(user_id)
    if user is not None:
        token = manager.password_reset_token(user.user_id, user.password_hash)
        demo.outbox.send(user, "choose a new password", f"{page}?{urlencode({'token': token})}")


def stored_hash(user_id: str) -> str | None:
    user = site().demo.users.get(user_id)
    return user.password_hash if user is not None else None


@bp.route("/reset/confirm", methods=["GET", "POST"])
def reset_password() -> ResponseReturnValue:
    token = request.values.get("token", "")
    checked = tokens().check_password_reset_token(token, stored_hash)
    user = site().demo.users.get(checked[0]) if checked is not None else None
    if user is None:
        abort(400, "This password-reset link is invalid, has expired or has been used.")
    if request.method == "GET":
        return render_template("reset_password.html", token=token, user_id=user.user_id)
    password = request.form.get("password", "")
    if len(password) < MIN_PASSWORD or password != request.form.get("repeat", ""):
        error = f"Enter the same new password twice, at least {MIN_PASSWORD} characters long."
        return render_template("reset_password.html", token=token, user_id=user.user_id, error=error), 400
    # A new hash spends the link; a new session number ends every login made before.
    site().demo.users.set_password(user, password)
    site().demo.login_throttle.succeeded(user.user_id)  # the mailed link proves it: a known address
    text = f"The password of {user.user_id} is changed, and every earlier login of it has ended."
    return render_template("message.html", text=text)


@bp.post("/keys/rotate")
@login_required(allow=lambda user: allows(user.acl, "portal/keys", "rotate"))
def rotate_key() -> ResponseReturnValue:
    """A new key goes in front and signs from now on; the older keys still verify, and the
    oldest beyond the ring's size is dropped with every token it signed."""
    site().demo.rotate_keys()
    return redirect(url_for("common.home"), 303)


@bp.post("/confirm/send")
@login_required
def send_confirmation() -> ResponseReturnValue:
    user = site().demo.users.get(current_user.id)
    if user is None:
        abort(404, "There is no such user any more.")
    email = str(user.profile.get("email", ""))
    confirm_token = tokens().token_class.generate_confirm_token(user.user_id, {"email": email})
    site().demo.outbox.send(
        user, "confirm your e-mail address", tokens().external_url("portal.confirm", token=confirm_token)
    )
    return redirect(url_for("portal.outbox"), 303)


@bp.get("/confirm")
def confirm() -> ResponseReturnValue:
    user_id, token_info = tokens().token_class.parse_confirm_token(request.args.get("token", ""))
    user = site().demo.users.get(user_id) if user_id else None
    if user is None or token_info.get("email") != user.profile.get("email"):
        abort(400, "This confirmation link is invalid or has expired.")
    site().demo.users.confirm(user)
    return render_template(
        "message.html", text=f"The e-mail address {token_info['email']} of {user.user_id} is confirmed."
    )


@bp.get("/outbox")
@login_required
def outbox() -> ResponseReturnValue:
    """The mail the demo has sent to the signed-in user, and to nobody else."""
    return render_template("outbox.html", mails=site().demo.outbox.for_user(current_user.id))


@bp.get("/sso")
@login_required
def hand_off() -> ResponseReturnValue:
    """Sends the login on to an application, with a one-minute, single-use handoff token for
    the browser whose state the application hashed into ``state_hash``, into this login (its
    login id)."""
    app = request.args.get("app", "")
    if app not in APPLICATIONS:
        abort(400, "There is no such application.")
    hashes = request.args.getlist("state_hash")
    if len(hashes) != 1 or not is_state_hash(hashes[0]):
        abort(400, "This login link is incomplete: open the application again.")
    if not may_open(current_user.acl, app):
        abort(403, f"{current_user.id} may not open {APPLICATIONS[app]}.")
    token_info = {
        "app": app,
        "nonce": new_nonce(),
        "state_hash": hashes[0],
        "login_id": current_user.token_info.get("login_id"),
        "session": current_user.token_info.get("session"),
        "next": safe_next(request.args.get("next")),
    }
    token = site().demo.handoff_class.generate_confirm_token(current_user.id, token_info)
    return redirect(site_url(app, "/sso/callback", token=token), 303)
