"""Every FlaskToken method in one small Flask application, for the typing test.

This file exists for tests/test_typing.py: mypy --strict checks each call of the class here
against the type stub, and the test drives the routes. It uses the bare class, so it does by
hand what vok_token.flask does for an application: start from examples/flask_app.py instead.
Still, nothing here hands a token to anyone but its owner: mailed links go to an outbox, the
password-reset token carries a fingerprint of the stored hash (never the hash), and tokens
are issued only to a caller logged in as that user.

FLASK_APP=examples/typed_app.py VOK_TOKEN_KEY=<64 or more characters> flask run
"""

from __future__ import annotations

import os
import secrets
from typing import TYPE_CHECKING, Any

import flask
from vok_engine import Acl
from werkzeug.security import check_password_hash, generate_password_hash

from vok_token.flask.reset import fingerprint
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from vok_token.token import RootHeaderSettings


class AppToken(FlaskToken):
    """Half-hour access tokens; the refresh token's cookie only goes to /refresh."""

    ACCESS_TOKEN_LIFETIME = 1800
    REFRESH_TOKEN_PATH = "/refresh"


AppToken.keys = [os.environ.get("VOK_TOKEN_KEY") or secrets.token_urlsafe(64)]

USERS: dict[str, dict[str, Any]] = {
    "alice": {
        "acl": Acl([["mail/*", "read"]]),
        "profile": {"user_name": "alice", "nick_name": "Alice", "role": "editor"},
        "password_hash": generate_password_hash("correct horse battery staple"),
    }
}

app = flask.Flask(__name__)


def app_header(resp: flask.Response, profile: dict[str, Any]) -> None:
    AppToken.set_app_header_token(resp, "Mail", {"Inbox": "/", "status": {"role": "Role"}}, profile)


@app.post("/login/<user_id>")
def login(user_id: str) -> flask.Response | tuple[str, int]:
    user = USERS.get(user_id)
    if user is None or not check_password_hash(user["password_hash"], flask.request.form.get("password", "")):
        return "wrong user name or password", 401
    resp = flask.make_response(
        {"host": AppToken.get_origin_fqdn(), "root_domain": AppToken.get_root_domain()}
    )
    token_info = {"sid": secrets.token_hex(8)}
    resp = AppToken.set_access_token(resp, user_id, user["acl"], user["profile"], token_info)
    resp = AppToken.set_refresh_token(resp, user_id, token_info)
    AppToken.set_root_header_token(resp, {"apps": ["mail", "wiki"]})
    app_header(resp, user["profile"])
    return resp


@app.get("/")
def inbox() -> flask.Response | tuple[dict[str, Any], int]:
    user_id, acl, profile, token_info = AppToken.parse_access_token()
    if not user_id:
        signal_user, _ = AppToken.parse_refresh_signal()
        return {"logged_in": False, "may_refresh": bool(signal_user)}, 401
    assert isinstance(acl, Acl)  # an Acl whenever user_id is set
    root: RootHeaderSettings = AppToken.get_root_header_token()
    return flask.jsonify(
        user=user_id,
        acl=acl.get_display_data()["content"],
        profile=profile,
        session=token_info["sid"],
        menu=list(root["root_menu"]),
        app=AppToken.get_app_header_token()["app_name"],
        header_cookie=AppToken._parse_header_token(AppToken.ROOT_HEADER_TOKEN_NAME),
    )


@app.get("/refresh")
def refresh() -> flask.Response | tuple[str, int]:
    user_id, token_info = AppToken.parse_refresh_token()
    if not user_id:
        return "log in again", 401
    user = USERS[user_id]
    return AppToken.set_access_token(
        flask.make_response("renewed"), user_id, user["acl"], user["profile"], token_info
    )


@app.post("/logout")
def logout() -> flask.Response:
    return AppToken.remove_all_tokens(flask.make_response("bye"))


@app.post("/header/<state>")
def header(state: str) -> flask.Response:
    """Switches the shared logged-in flag, or rewrites the header cookies by hand."""
    resp = flask.make_response("ok")
    if state == "active":
        AppToken.active_root_header_token(resp)
    elif state == "inactive":
        AppToken.remove_root_header_token(resp)
    elif state == "none":
        AppToken.remove_app_header_token(resp)
    else:
        AppToken._set_root_header_token(resp, flask.request.cookies.get(AppToken.ROOT_HEADER_TOKEN_NAME, ""))
    return resp


# Stands for the mail: a link goes to its user's mailbox, never into the answer to a request.
OUTBOX: list[tuple[str, dict[str, str]]] = []


def reset_fingerprint(user_id: str, key: str | bytes) -> str:
    """The stored hash's fingerprint under a key of the ring: the reset token carries this."""
    return fingerprint(key, USERS[user_id]["password_hash"])


@app.post("/mail/<user_id>")
def mail(user_id: str) -> tuple[str, int]:
    """Mails a user the links an application sends: e-mail confirmation and password reset.
    The answer is the same for every name."""
    if user_id in USERS:
        OUTBOX.append(
            (
                user_id,
                {
                    "confirm": AppToken.generate_confirm_token(user_id, {"email": f"{user_id}@example.org"}),
                    "reset": AppToken.generate_login_token(
                        user_id, reset_fingerprint(user_id, AppToken.keys[0]), {}
                    ),
                },
            )
        )
    return "a link is on its way if the user exists", 202


@app.get("/check")
def check() -> dict[str, Any]:
    """Reads back the mailed links, and any token given, the way a link handler would."""
    args = flask.request.args
    confirmed_user, confirm_info = AppToken.parse_confirm_token(args.get("confirm"))
    reset_user, stamp, _ = AppToken.parse_login_token(args.get("reset"))
    reset_valid = reset_user in USERS and any(
        secrets.compare_digest(stamp, reset_fingerprint(reset_user, key)) for key in AppToken.keys
    )
    return {
        "confirmed": confirmed_user,
        "email": confirm_info.get("email"),
        "reset_valid": reset_valid,
        "claims": AppToken.parse_token(args.get("token", "")),
    }


@app.get("/tokens")
def tokens() -> tuple[dict[str, Any], int]:
    """New tokens of each kind for the caller's own user, who must be logged in."""
    user_id, acl, profile, token_info = AppToken.parse_access_token()
    if not user_id or not isinstance(acl, Acl):
        return {"tokens": []}, 401
    return {
        "tokens": [
            AppToken.generate_access_token(user_id, acl, profile, token_info),
            AppToken.generate_refresh_token(user_id, token_info),
            AppToken.generate_refresh_signal(user_id, token_info),
        ]
    }, 200
