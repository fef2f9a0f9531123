"""A small application on vok_token.flask, type-checked with mypy --strict.

FLASK_VOK_TOKEN_KEYS="<64 or more characters>" flask --app examples/flask_app.py run

The keys come from the environment, the same for every process that serves the app.
"""

from __future__ import annotations

import dataclasses
import os

import flask
from flask.typing import ResponseReturnValue
from vok_engine import Acl
from werkzeug.security import check_password_hash, generate_password_hash

from vok_token.flask import TokenManager, current_user, login_required, safe_next


@dataclasses.dataclass
class User:
    password_hash: str
    acl: Acl
    profile: dict[str, str]


USERS = {
    "alice": User(
        generate_password_hash("correct horse battery staple"),
        Acl([["mail/*", "read"]]),
        {"nick_name": "Alice", "role": "editor"},
    )
}

app = flask.Flask(__name__)
app.config.from_prefixed_env()  # VOK_TOKEN_KEYS from FLASK_VOK_TOKEN_KEYS
app.config.update(
    VOK_TOKEN_ACCESS_TOKEN_LIFETIME=900,
    VOK_TOKEN_LOGIN_VIEW="login",
    VOK_TOKEN_APP_NAME="Mail",
    VOK_TOKEN_APP_INFO={"Inbox": "/", "status": {"role": "Role"}},
    # Where the mailed links lead, never the Host a request names.
    VOK_TOKEN_EXTERNAL_URL=os.environ.get("VOK_TOKEN_EXTERNAL_URL") or "http://localhost:5000",
)
tokens = TokenManager(app)


@tokens.user_loader
def load_user(user_id: str, token_info: dict[str, object]) -> tuple[Acl, dict[str, str]] | None:
    user = USERS.get(user_id)
    if user is None:
        return None
    return user.acl, user.profile


@app.route("/login", methods=["GET", "POST"])
def login() -> ResponseReturnValue:
    if flask.request.method == "GET":
        return '<form method="post"><input name="user"><input name="password" type="password"></form>'
    user_id = flask.request.form.get("user", "")
    user = USERS.get(user_id)
    if user is None or not check_password_hash(user.password_hash, flask.request.form.get("password", "")):
        return "wrong user name or password", 401
    response = flask.redirect(safe_next(flask.request.args.get("next")), 303)
    return tokens.login(response, user_id, user.acl, user.profile, apps=["mail"])


@app.get("/")
@login_required
def inbox() -> ResponseReturnValue:
    rights = current_user.acl.get_display_data()["content"]
    return {"user": current_user.id, "nick_name": current_user.profile["nick_name"], "rights": rights}


@app.post("/logout")
def logout() -> ResponseReturnValue:
    return tokens.logout(flask.redirect(flask.url_for("login"), 303))


# Stands in for the mail server: the link goes to the user's mailbox, never to the requester.
OUTBOX: list[tuple[str, str]] = []


@app.post("/reset")
def request_reset() -> ResponseReturnValue:
    user_id = flask.request.form.get("user", "")
    user = USERS.get(user_id)
    if user is not None:
        token = tokens.password_reset_token(user_id, user.password_hash)
        OUTBOX.append((user_id, tokens.external_url("reset", token=token)))
    # One answer for known and unknown users.
    return "a link is on its way if the user exists", 202


def stored_hash(user_id: str) -> str | None:
    user = USERS.get(user_id)
    return user.password_hash if user is not None else None


@app.post("/reset/<token>")
def reset(token: str) -> ResponseReturnValue:
    checked = tokens.check_password_reset_token(token, stored_hash)
    password = flask.request.form.get("password", "")
    if checked is None or len(password) < 12:
        return "this link is invalid, has expired or has been used", 400
    user_id = checked[0]
    USERS[user_id].password_hash = generate_password_hash(password)
    tokens.end_logins(user_id)  # every browser of the user, at its next request
    return "password changed"
