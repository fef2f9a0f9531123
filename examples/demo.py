"""A login, a request, a refresh and a logout, as a browser would go through them.

Two applications, mail and wiki, live under example.org behind a proxy that sets
X-Forwarded-Host. The demo drives them with Flask's test client, whose cookie jar plays the
browser, and prints what each step sets and reads.

The signing key comes from the environment variable VOK_TOKEN_DEMO_KEY; without it a
random key is made for this run.
"""

import os
import secrets
import time

import flask
from vok_engine import Acl

import vok_token.token as token_module
from vok_token.token import FlaskToken

FlaskToken.keys.append(os.environ.get("VOK_TOKEN_DEMO_KEY") or secrets.token_urlsafe(64))

ACL = Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice", "role": "editor"}

app = flask.Flask("mail")


@app.post("/login")
def login():
    # Here the application would check the user's credentials.
    resp = flask.make_response("welcome")
    FlaskToken.set_access_token(resp, "alice", ACL, PROFILE, {"session": 1})
    FlaskToken.set_refresh_token(resp, "alice", {"session": 1})
    FlaskToken.set_root_header_token(resp, {"apps": ["mail", "wiki"]})
    FlaskToken.set_app_header_token(resp, "Mail", {"inbox": "/inbox", "status": {"role": "Role"}}, PROFILE)
    return resp


@app.get("/me")
def me():
    user_id, acl, profile, token_info = FlaskToken.parse_access_token()
    if user_id:
        return {"user": user_id, "acl": acl.rules, "nick_name": profile["nick_name"]}
    user_id, token_info = FlaskToken.parse_refresh_token()
    if not user_id:
        return {"user": None}, 401
    resp = flask.jsonify({"user": user_id, "refreshed": "a new access token"})
    return FlaskToken.set_access_token(resp, user_id, ACL, PROFILE, token_info)


@app.get("/header")
def header():
    return {"root": FlaskToken.get_root_header_token(), "app": FlaskToken.get_app_header_token()}


@app.post("/logout")
def logout():
    return FlaskToken.remove_all_tokens(flask.make_response("bye"))


MAIL = {"base_url": "http://mail.example.org", "headers": {"X-Forwarded-Host": "mail.example.org"}}
WIKI = {"base_url": "http://wiki.example.org", "headers": {"X-Forwarded-Host": "wiki.example.org"}}


def show(title, response):
    print(f"\n== {title}: {response.status}")
    for header in response.headers.getlist("Set-Cookie"):
        name_value, *attributes = header.split("; ")
        name, value = name_value.split("=", 1)
        shown = value if len(value) <= 24 else value[:21] + "..."
        kept = [a for a in attributes if a.split("=")[0] in ("Domain", "Max-Age", "Path")]
        print(f"   Set-Cookie {name}={shown}; {'; '.join(kept)}")
    if response.is_json:
        print("  ", response.get_json())


class EarlierClock:
    """Issues tokens two hours in the past, to show an access token running out."""

    @staticmethod
    def now():
        return EarlierClock

    @staticmethod
    def timestamp():
        return time.time() - 7200


def main():
    browser = app.test_client()
    show("login on mail.example.org", browser.post("/login", **MAIL))
    show("request on mail", browser.get("/me", **MAIL))
    show("page header on wiki.example.org", browser.get("/header", **WIKI))

    real_clock = token_module.datetime
    token_module.datetime = EarlierClock
    browser.post("/login", **MAIL)
    token_module.datetime = real_clock
    show("request on mail after the access token ran out", browser.get("/me", **MAIL))

    show("logout on mail", browser.post("/logout", **MAIL))
    show("request on mail after logout", browser.get("/me", **MAIL))
    show("page header on wiki after logout", browser.get("/header", **WIKI))


if __name__ == "__main__":
    main()
