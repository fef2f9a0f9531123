"""The portal's own pages: login, the user's logins, password change and reset, e-mail
confirmation and its outbox, the key ring's rotation, and the handoff of a login to an
application."""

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
from vok_token.demo.users import allows, may_open
from vok_token.flask import (
    Login,
    LoginEnded,
    TokenManager,
    TooManyAttempts,
    current_user,
    fresh_login_required,
    login_required,
    safe_next,
)
from vok_token.store import StoreError

if TYPE_CHECKING:
    from vok_token.demo.sites import Demo

bp = Blueprint("portal", __name__)

MIN_PASSWORD = 8
#: A longer user name names nobody: it is looked up as the empty name.
MAX_USER_NAME = 256

log = logging.getLogger(__name__)


def login_info() -> dict[str, Any]:
    """The token_info of a new login: the site it was made at, and when."""
    return {"site": site().name, "login_time": int(time.time())}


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
    return tokens().login(response, user.user_id, user.acl, user.profile, login_info(), apps=user.apps)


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
    # Whoever reset the password may not know the old one: every login of the user ends,
    # before the new hash spends the link, so a store that does not answer leaves it usable.
    end_logins(user.user_id)
    site().demo.users.set_password(user, password)
    site().demo.login_throttle.succeeded(user.user_id)  # the mailed link proves it: a known address
    text = f"The password of {user.user_id} is changed, and every earlier login of it has ended."
    return render_template("message.html", text=text)


def end_logins(user_id: str, keep: str | None = None) -> int:
    """Ends the user's logins but ``keep``; a store that does not answer gives 503."""
    try:
        return tokens().end_logins(user_id, keep=keep)
    except StoreError:
        abort(503, "Logins cannot be ended right now, and nothing was changed; try again in a moment.")


def owned_logins() -> list[Login]:
    """The logins of the signed-in user, newest first; a store that does not answer gives 503."""
    try:
        return tokens().logins(current_user.id)
    except StoreError:
        abort(503, "Your logins cannot be listed right now; try again in a moment.")


@bp.get("/logins")
@login_required
def logins() -> ResponseReturnValue:
    """The signed-in user's logins, this browser's marked: where and when each was made, when
    it was last used, and the applications it reached."""
    return render_template("logins.html", logins=owned_logins(), current=tokens().current_login_id())


@bp.post("/logins/end")
@login_required
def end_login() -> ResponseReturnValue:
    """Ends one login of the signed-in user. A login id that is not one of theirs ends nothing:
    the ids are no secret, and another user's logins are not theirs to end."""
    login_id = request.form.get("login_id", "")
    if login_id not in {login.id for login in owned_logins()}:
        abort(404, "You have no such login; it may have ended already.")
    try:
        tokens().end_login(login_id)
    except StoreError:
        abort(503, "Logins cannot be ended right now; try again in a moment.")
    return redirect(url_for("portal.logins"), 303)


@bp.post("/logins/end-others")
@login_required
def end_other_logins() -> ResponseReturnValue:
    """Ends every login of the signed-in user but this browser's."""
    end_logins(current_user.id, keep=tokens().current_login_id())
    return redirect(url_for("portal.logins"), 303)


def password_refusal(user_id: str, password: str) -> tuple[str | None, int, dict[str, str]] | None:
    """None where ``password`` is the user's; else the refusal's message, status and headers.
    Each attempt is counted before its password is checked, in the login form's throttle."""
    demo = site().demo
    try:
        demo.login_throttle.check(user_id)
    except TooManyAttempts as refused:
        return refused.description, 429, {"Retry-After": str(refused.retry_after)}
    if not password or demo.users.authenticate(user_id, password) is None:
        return "Wrong password.", 401, {}
    demo.login_throttle.succeeded(user_id)
    return None


@bp.route("/reauth", methods=["GET", "POST"])
@login_required
def reauth() -> ResponseReturnValue:
    """Asks the signed-in user for their password again and makes the login fresh (the same
    login, new tokens), for a page that needs a fresh login; then on to ``next``."""
    next_page = safe_next(request.values.get("next"))
    if request.method == "GET":
        return render_template("reauth.html", next=next_page)
    refusal = password_refusal(current_user.id, request.form.get("password", ""))
    if refusal is not None:
        error, status, headers = refusal
        return render_template("reauth.html", next=next_page, error=error), status, headers
    try:
        return tokens().confirm_login(redirect(next_page, 303))
    except LoginEnded:  # ended from another browser since this request was let in
        abort(401, "This login has ended; log in again.")
    except StoreError:
        abort(503, "Your login cannot be confirmed right now; try again in a moment.")


@bp.route("/password", methods=["GET", "POST"])
@fresh_login_required
def change_password() -> ResponseReturnValue:
    """Sets a new password, given the old one, and ends every other login of the user: a
    browser that knew only the old password is logged out at its next request."""
    if request.method == "GET":
        return render_template("change_password.html")
    refusal = password_refusal(current_user.id, request.form.get("old", ""))
    if refusal is not None:
        error, status, headers = refusal
        return render_template("change_password.html", error=error), status, headers
    password = request.form.get("password", "")
    if len(password) < MIN_PASSWORD or password != request.form.get("repeat", ""):
        error = f"Enter the same new password twice, at least {MIN_PASSWORD} characters long."
        return render_template("change_password.html", error=error), 400
    user = site().demo.users.get(current_user.id)
    if user is None:
        abort(404, "There is no such user any more.")
    # The other logins end first: a store that does not answer leaves the old password.
    ended = end_logins(user.user_id, keep=tokens().current_login_id())
    site().demo.users.set_password(user, password)
    text = f"Your password is changed; {ended} other {'login' if ended == 1 else 'logins'} ended."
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
        "next": safe_next(request.args.get("next")),
    }
    token = site().demo.handoff_class.generate_confirm_token(current_user.id, token_info)
    return redirect(site_url(app, "/sso/callback", token=token), 303)
