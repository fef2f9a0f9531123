"""Three sites of one root domain (a portal and two applications) for the load runs.

Served by gunicorn as ``support.load_apps:create("ext")``, ``create("raw")`` or
``create("fje")`` (with ``--pythonpath tests``):

- ``ext``: on ``vok_token.flask`` (``TokenManager``, ``login_required``, ``current_user``,
  implicit refresh, the cross-site check, one trusted proxy for ``X-Forwarded-Host``, login
  ids, and logouts recorded in the store that ``LOAD_STORE`` names);
- ``raw``: the same views making the ``FlaskToken`` calls the extension makes, by hand;
- ``fje``: the same views on Flask-JWT-Extended, as a Flask team would build them: access
  and refresh tokens in cookies on the root domain (so one login serves every site), an
  explicit refresh view that the browser's script calls after a 401, ``unset_jwt_cookies``
  for the logout. Its cookie CSRF protection is off (it needs a header from the page's
  script on every unsafe request, which the other two do not); HS512 as the other two.

One dispatcher serves the three sites by the request's host name: ``portal.<domain>``,
``app1.<domain>`` and ``app2.<domain>``. The key ring is a file (``LOAD_KEYS_FILE``, one key
per line, the first signs) that every worker process checks at each request: a ``stat``,
and a reading only when it changed. A deployment rotates keys by replacing that file
(write a new one, then ``os.replace``), and every worker of every server picks the new ring
up with its next request; nothing has to be restarted or signalled. The ring goes into the
token classes as a new list, never by changing the list in place, so a request that is
reading a token at that moment keeps the ring it started with.

The application's own work is kept small and equal in all three, so that the token
handling is what differs: users are a dict, the password check one HMAC comparison.

Environment: ``LOAD_KEYS_FILE`` (required), ``LOAD_DOMAIN`` (default ``vok.test``),
``LOAD_ACCESS_LIFETIME`` (seconds, default 3); for ``ext``, ``LOAD_STORE`` (a store URL such
as ``sqlite:///path/to/file.db`` or ``redis://127.0.0.1:6379/0``, shared by the workers; by
default ``none``: logouts are not recorded) and ``LOAD_CHECK_EVERY_REQUEST`` (``1``: every
request asks the store, not only each refresh).
"""

import hashlib
import hmac
import os
import threading
from datetime import timedelta

import flask
from vok_engine import Acl

from vok_token.token import FlaskToken

SITES = ("portal", "app1", "app2")
APPS = ["app1", "app2"]
PASSWORD = "load-test-passphrase"
USER_COUNT = 2000
HANDOFF_LIFETIME = 60


def user_id(number):
    return f"user{number:04d}"


def secret_of(uid):
    """Per-user data a page shows; a browser must only ever see its own."""
    return hashlib.sha256(f"data of {uid}".encode()).hexdigest()[:24]


def password_digest(password):
    return hashlib.sha256(password.encode()).digest()


class User:
    __slots__ = ("acl", "id", "password", "profile", "session")

    def __init__(self, uid):
        self.id = uid
        self.password = password_digest(PASSWORD)
        self.session = 1
        self.acl = Acl([[f"notes/{uid}", "*"], ["mail/*", "read"]])
        self.profile = {"user_name": uid, "nick_name": f"Nick {uid}"}


USERS = {user_id(n): User(user_id(n)) for n in range(USER_COUNT)}


def check_login(form):
    user = USERS.get(form.get("user", ""))
    if user is None or not hmac.compare_digest(user.password, password_digest(form.get("password", ""))):
        return None
    return user


def page(uid, site, refreshed, **extra):
    user = USERS[uid]
    return flask.jsonify(
        user=uid, site=site, profile=user.profile, data=secret_of(uid), refreshed=refreshed, **extra
    )


class KeyRing:
    """The key list in a file, read again when the file changes (checked at each request)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.keys = []
        self.version = 0
        self.check()

    def check(self):
        info = os.stat(self.path)
        stamp = (info.st_ino, info.st_mtime_ns, info.st_size)
        if stamp != self.stamp:
            with self.lock:
                if stamp != self.stamp:
                    with open(self.path, encoding="utf-8") as file:
                        keys = [line.strip() for line in file if line.strip()]
                    if not keys or any(len(key.encode()) < 64 for key in keys):
                        raise RuntimeError(f"{self.path}: keys of 64 bytes or more, one a line")
                    self.keys = keys
                    self.stamp = stamp
                    self.version += 1
        return self.version


def key_id(key):
    return hashlib.sha256(key.encode()).hexdigest()[:16]


class Dispatcher:
    """Sends each request to the site its host name names; a key ring check first."""

    def __init__(self, sites, ring, on_ring_change):
        self.sites = sites
        self.ring = ring
        self.on_ring_change = on_ring_change
        self.seen = ring.version  # the sites were made with this ring
        self.domain_suffix = "." + DOMAIN

    def __call__(self, environ, start_response):
        version = self.ring.check()
        if version != self.seen:
            self.on_ring_change(list(self.ring.keys))
            self.seen = version
        host = environ.get("HTTP_HOST", "").partition(":")[0].lower()
        site = self.sites.get(host.partition(".")[0]) if host.endswith(self.domain_suffix) else None
        if environ.get("PATH_INFO") == "/__ready":
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [b"ok"]
        if site is None:
            start_response("404 Not Found", [("Content-Type", "text/plain")])
            return [b"unknown site"]
        return site(environ, start_response)


def handoff_class(keys):
    class HandoffToken(FlaskToken):
        """A one-minute token of a kind of its own that carries a login from the portal to an app."""

        CONFIRM_TOKEN_NAME = "load_handoff"
        CONFIRM_TOKEN_LIFETIME = HANDOFF_LIFETIME

    HandoffToken.keys = keys
    return HandoffToken


def site_url(site, path):
    """An absolute URL on another site of the domain, from the host this request came for."""
    host = flask.request.headers.get("X-Forwarded-Host", flask.request.host).split(",")[-1].strip()
    port = host.rpartition(":")[2] if ":" in host else ""
    return f"http://{site}.{DOMAIN}{':' + port if port else ''}{path}"


DOMAIN = os.environ.get("LOAD_DOMAIN", "vok.test")


def settings():
    return {
        "keys_file": os.environ["LOAD_KEYS_FILE"],
        "access_lifetime": int(os.environ.get("LOAD_ACCESS_LIFETIME", "3")),
    }


def store_setting():
    """The ext stack's VOK_TOKEN_STORE: LOAD_STORE's URL, or None for "none"."""
    url = os.environ.get("LOAD_STORE", "none")
    return None if url == "none" else url


# -- vok_token.flask ---------------------------------------------------------------------------


def ext_sites(ring, access_lifetime):
    from vok_token.flask import TokenManager, current_user, login_required

    managers = {}
    handoff = handoff_class(list(ring.keys))

    def make(name):
        app = flask.Flask(f"load_ext_{name}")
        app.config.update(
            VOK_TOKEN_KEYS=list(ring.keys),
            VOK_TOKEN_ACCESS_TOKEN_LIFETIME=access_lifetime,
            VOK_TOKEN_TRUST_FORWARDED_HOST=1,  # the load client plays the one proxy in front
            VOK_TOKEN_COOKIE_SECURE=False,  # served over plain HTTP on loopback
            VOK_TOKEN_APP_NAME=name,
            VOK_TOKEN_APP_INFO={"Home": "/", "status": {"nick_name": "Nick"}},
            VOK_TOKEN_STORE=store_setting(),
            VOK_TOKEN_CHECK_EVERY_REQUEST=os.environ.get("LOAD_CHECK_EVERY_REQUEST") == "1",
        )
        tokens = managers[name] = TokenManager(app)

        @tokens.user_loader
        def load_user(uid, token_info):
            user = USERS.get(uid)
            if user is None or token_info.get("session") != user.session:
                return None
            return user.acl, user.profile

        @app.get("/me")
        @login_required(api=True)
        def me():
            return page(current_user.id, name, current_user.refreshed)

        @app.post("/notes")
        @login_required(api=True)
        def notes():
            return page(
                current_user.id, name, current_user.refreshed, note=flask.request.form.get("note", "")
            )

        @app.post("/logout")
        def logout():
            return tokens.logout(flask.jsonify(user=""))

        if name == "portal":

            @app.post("/login")
            def login():
                user = check_login(flask.request.form)
                if user is None:
                    return flask.jsonify(error="wrong user or password"), 401
                response = flask.redirect("/me", 303)
                return tokens.login(
                    response, user.id, user.acl, user.profile, {"session": user.session}, apps=APPS
                )

            @app.get("/go/<target>")
            @login_required(api=True)
            def go(target):
                if target not in APPS:
                    flask.abort(404)
                info = {"app": target, "login_id": current_user.token_info["login_id"]}
                token = handoff.generate_confirm_token(current_user.id, info)
                return flask.redirect(site_url(target, f"/sso?token={token}"), 303)

        else:

            @app.get("/sso")
            def sso():
                uid, info = handoff.parse_confirm_token(flask.request.args.get("token", ""))
                user = USERS.get(uid)
                login_id = info.get("login_id")
                if (
                    user is None
                    or info.get("app") != name
                    or not isinstance(login_id, str)
                    or login_id != tokens.current_login_id()
                ):
                    return flask.jsonify(error="invalid handoff"), 400
                response = flask.redirect("/me", 303)
                return tokens.login(
                    response, user.id, user.acl, user.profile, {"session": user.session}, login_id=login_id
                )

        return app

    sites = {name: make(name) for name in SITES}

    def on_ring_change(keys):
        for manager in managers.values():
            manager.token_class.keys = keys
        handoff.keys = keys

    return sites, on_ring_change


# -- the same calls by hand ----------------------------------------------------------------------


def raw_sites(ring, access_lifetime):
    classes = {}
    handoff = handoff_class(list(ring.keys))

    def make(name):
        class SiteToken(FlaskToken):
            ACCESS_TOKEN_LIFETIME = access_lifetime

        SiteToken.keys = list(ring.keys)
        classes[name] = cls = SiteToken
        app = flask.Flask(f"load_raw_{name}")

        def login_response(user, response, apps):
            info = {"session": user.session}
            cls.set_access_token(response, user.id, user.acl, user.profile, info)
            cls.set_refresh_token(response, user.id, info)
            root = cls.get_root_header_token() if apps is None else None
            if isinstance(root, dict) and root:
                cls.active_root_header_token(response)
            else:
                cls.set_root_header_token(response, {"apps": list(apps or [])})
            cls.set_app_header_token(
                response, name, {"Home": "/", "status": {"nick_name": "Nick"}}, user.profile
            )
            return response

        def current():
            """(user id, refreshed) from the access token, else from the refresh token."""
            uid = cls.parse_access_token()[0]
            if uid:
                return uid, False
            uid, info = cls.parse_refresh_token()
            user = USERS.get(uid)
            if user is None or info.get("session") != user.session:
                return "", False
            return uid, True

        def answer(extra):
            uid, refreshed = current()
            if not uid:
                return flask.jsonify(error="log in"), 401
            response = page(uid, name, refreshed, **extra)
            if refreshed:
                user = USERS[uid]
                cls.set_access_token(response, uid, user.acl, user.profile, {"session": user.session})
            return response

        @app.get("/me")
        def me():
            return answer({})

        @app.post("/notes")
        def notes():
            return answer({"note": flask.request.form.get("note", "")})

        @app.post("/logout")
        def logout():
            return cls.remove_all_tokens(flask.jsonify(user=""))

        if name == "portal":

            @app.post("/login")
            def login():
                user = check_login(flask.request.form)
                if user is None:
                    return flask.jsonify(error="wrong user or password"), 401
                return login_response(user, flask.redirect("/me", 303), APPS)

            @app.get("/go/<target>")
            def go(target):
                uid, _ = current()
                if not uid:
                    return flask.jsonify(error="log in"), 401
                if target not in APPS:
                    flask.abort(404)
                token = handoff.generate_confirm_token(uid, {"app": target})
                return flask.redirect(site_url(target, f"/sso?token={token}"), 303)

        else:

            @app.get("/sso")
            def sso():
                uid, info = handoff.parse_confirm_token(flask.request.args.get("token", ""))
                user = USERS.get(uid)
                if user is None or info.get("app") != name:
                    return flask.jsonify(error="invalid handoff"), 400
                return login_response(user, flask.redirect("/me", 303), None)

        return app

    sites = {name: make(name) for name in SITES}

    def on_ring_change(keys):
        for cls in classes.values():
            cls.keys = keys
        handoff.keys = keys

    return sites, on_ring_change


# -- Flask-JWT-Extended --------------------------------------------------------------------------


def fje_sites(ring, access_lifetime):
    from flask_jwt_extended import (
        JWTManager,
        create_access_token,
        create_refresh_token,
        get_jwt,
        get_jwt_identity,
        jwt_required,
        set_access_cookies,
        set_refresh_cookies,
        unset_jwt_cookies,
    )

    def make(name):
        app = flask.Flask(f"load_fje_{name}")
        app.config.update(
            JWT_SECRET_KEY=ring.keys[0],
            JWT_ALGORITHM="HS512",
            JWT_TOKEN_LOCATION=["cookies"],
            JWT_COOKIE_DOMAIN=DOMAIN,  # one login for every site of the domain
            JWT_COOKIE_CSRF_PROTECT=False,
            JWT_COOKIE_SAMESITE="Lax",
            JWT_COOKIE_SECURE=False,
            JWT_SESSION_COOKIE=False,  # cookies with a Max-Age, as the other two write
            JWT_ACCESS_TOKEN_EXPIRES=timedelta(seconds=access_lifetime),
            JWT_REFRESH_TOKEN_EXPIRES=timedelta(days=30),
        )
        jwt = JWTManager(app)

        # The key ring: the first key signs and names itself in the header's kid; a token is
        # verified with the key its kid names, if that key is still in the ring.
        @jwt.encode_key_loader
        def encode_key(identity):
            return ring.keys[0]

        @jwt.decode_key_loader
        def decode_key(header, payload):
            wanted = header.get("kid")
            for key in ring.keys:
                if key_id(key) == wanted:
                    return key
            return "no-such-key-" + "x" * 64  # verification fails: a 422, as for a bad signature

        def kid():
            return {"kid": key_id(ring.keys[0])}

        def current_page(extra):
            claims = get_jwt()
            uid = get_jwt_identity()
            user = USERS.get(uid)
            if user is None or claims.get("session") != user.session:
                return flask.jsonify(error="log in"), 401
            return page(uid, name, False, **extra)

        @app.get("/me")
        @jwt_required()
        def me():
            return current_page({})

        @app.post("/notes")
        @jwt_required()
        def notes():
            return current_page({"note": flask.request.form.get("note", "")})

        @app.post("/refresh")
        @jwt_required(refresh=True)
        def refresh():
            user = USERS.get(get_jwt_identity())
            if user is None or get_jwt().get("session") != user.session:
                return flask.jsonify(error="log in"), 401
            claims = {
                "session": user.session,
                "profile": user.profile,
                "acl": user.acl.get_display_data()["content"],
            }
            token = create_access_token(user.id, additional_claims=claims, additional_headers=kid())
            response = flask.jsonify(user=user.id)
            set_access_cookies(response, token)
            return response

        @app.post("/logout")
        def logout():
            response = flask.jsonify(user="")
            unset_jwt_cookies(response)
            return response

        if name == "portal":

            @app.post("/login")
            def login():
                user = check_login(flask.request.form)
                if user is None:
                    return flask.jsonify(error="wrong user or password"), 401
                claims = {
                    "session": user.session,
                    "profile": user.profile,
                    "acl": user.acl.get_display_data()["content"],
                }
                response = flask.redirect("/me", 303)
                set_access_cookies(
                    response, create_access_token(user.id, additional_claims=claims, additional_headers=kid())
                )
                set_refresh_cookies(
                    response,
                    create_refresh_token(
                        user.id, additional_claims={"session": user.session}, additional_headers=kid()
                    ),
                )
                return response

        return app

    sites = {name: make(name) for name in SITES}

    def on_ring_change(keys):
        for app in sites.values():
            app.config["JWT_SECRET_KEY"] = keys[0]

    return sites, on_ring_change


STACKS = {"ext": ext_sites, "raw": raw_sites, "fje": fje_sites}


def create(stack="ext"):
    """The WSGI application of one stack: the three sites behind one dispatcher."""
    config = settings()
    ring = KeyRing(config["keys_file"])
    sites, on_ring_change = STACKS[stack](ring, config["access_lifetime"])
    return Dispatcher(sites, ring, on_ring_change)
