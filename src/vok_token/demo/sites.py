"""The portal and the applications, and the proxy in front of them.

Every site is a Flask application of its own. They share nothing but the users, the token
classes (and with them the key ring) and the browser's cookies: the root header token, which
the portal writes for the whole root domain, and each site's host-only token cookies.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import secrets
import time
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import flask
import jwt
from flask import Response, redirect, render_template, request, url_for
from werkzeug.exceptions import HTTPException
from werkzeug.wrappers import Response as BaseResponse

from vok_token.demo.tokens import REFRESH_PATH, token_classes
from vok_token.demo.users import User, UserStore, may_open

if TYPE_CHECKING:
    from _typeshed.wsgi import StartResponse, WSGIApplication, WSGIEnvironment

PORTAL = "portal"
APPLICATIONS = {"app1": "App One", "app2": "App Two"}
TITLES = {PORTAL: "Portal", **APPLICATIONS}
DEFAULT_PASSWORD = "vok-demo"


@dataclasses.dataclass
class DemoSettings:
    """What a run of the demo can be given; ``from_environment`` reads it from VOK_TOKEN_DEMO_*."""

    root_domain: str = "vok.localhost"
    keys: list[str | bytes] = dataclasses.field(default_factory=lambda: [secrets.token_bytes(64)])
    access_lifetime: int = 30
    password: str = DEFAULT_PASSWORD

    @classmethod
    def from_environment(cls, environ: dict[str, str] | None = None, **given: Any) -> DemoSettings:
        environ = dict(os.environ if environ is None else environ)
        settings = cls(**given)
        if environ.get("VOK_TOKEN_DEMO_KEYS"):
            settings.keys = list(environ["VOK_TOKEN_DEMO_KEYS"].split())
        if environ.get("VOK_TOKEN_DEMO_ACCESS_LIFETIME"):
            settings.access_lifetime = int(environ["VOK_TOKEN_DEMO_ACCESS_LIFETIME"])
        if environ.get("VOK_TOKEN_DEMO_PASSWORD"):
            settings.password = environ["VOK_TOKEN_DEMO_PASSWORD"]
        settings.check()
        return settings

    def check(self) -> None:
        if not self.keys:
            raise ValueError("the demo needs at least one key")
        for key in self.keys:
            if len(key.encode() if isinstance(key, str) else key) < 64:
                raise ValueError("every key must be at least 64 bytes long (HS512)")
        if self.access_lifetime < 1:
            raise ValueError("the access-token lifetime must be at least one second")


class Demo:
    """The three sites behind one WSGI entry that plays the reverse proxy."""

    def __init__(self, settings: DemoSettings) -> None:
        settings.check()
        self.settings = settings
        self.users = UserStore(settings.password)
        self.Token, self.HandoffToken = token_classes(settings.keys, settings.access_lifetime)
        self.used_handoffs: set[str] = set()
        self.sites = {name: self.make_site(name) for name in TITLES}

    # -- the proxy ---------------------------------------------------------------------------

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        """Sets X-Forwarded-Host to the host the browser asked for, as a proxy that sets (never
        passes on) the header does, and hands the request to the site named by the host's
        first label."""
        host = environ.get("HTTP_HOST", "")
        environ["HTTP_X_FORWARDED_HOST"] = host
        name, _, domain = host.partition(":")[0].partition(".")
        site: WSGIApplication | None = self.sites.get(name)
        if site is None or domain != self.settings.root_domain:
            site = self.unknown_host
        return site(environ, start_response)

    def unknown_host(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        port = environ.get("HTTP_HOST", "").partition(":")[2]
        links = "".join(
            f'<li><a href="http://{name}.{self.settings.root_domain}{":" + port if port else ""}/">'
            f"{name}.{self.settings.root_domain}</a></li>"
            for name in TITLES
        )
        body = f"<!doctype html><title>vok-token demo</title><p>This demo answers on:</p><ul>{links}</ul>"
        response = BaseResponse(body, status=404, content_type="text/html; charset=utf-8")
        return response(environ, start_response)

    # -- the sites ---------------------------------------------------------------------------

    def make_site(self, name: str) -> flask.Flask:
        site = flask.Flask(__name__)
        site.config["SITE"] = name
        views = SiteViews(self, name)
        site.context_processor(views.page_header)
        site.register_error_handler(HTTPException, views.http_error)
        site.register_error_handler(Exception, views.server_error)
        site.add_url_rule("/", view_func=views.home)
        site.add_url_rule(REFRESH_PATH, view_func=views.refresh)
        site.add_url_rule("/logout", view_func=views.logout, methods=["POST"])
        if name == PORTAL:
            site.add_url_rule("/login", view_func=views.login, methods=["GET", "POST"])
            site.add_url_rule("/sso", view_func=views.hand_off)
            site.add_url_rule("/keys/rotate", view_func=views.rotate_key, methods=["POST"])
            site.add_url_rule("/confirm/send", view_func=views.send_confirmation, methods=["POST"])
            site.add_url_rule("/confirm", view_func=views.confirm)
            site.add_url_rule("/reset", view_func=views.request_reset, methods=["GET", "POST"])
            site.add_url_rule("/reset/confirm", view_func=views.reset_password, methods=["GET", "POST"])
        else:
            site.add_url_rule("/sso/callback", view_func=views.take_handoff)
        return site


@dataclasses.dataclass
class Login:
    """What a page learns from the access token."""

    user_id: str
    acl: Any
    profile: dict[str, Any]
    token_info: dict[str, Any]


class SiteViews:
    def __init__(self, demo: Demo, site: str) -> None:
        self.demo = demo
        self.site = site
        self.Token = demo.Token

    # -- helpers -----------------------------------------------------------------------------

    def login(self) -> BaseResponse | str:
        """The portal's login form (GET) and the login itself (POST)."""
        next_path = safe_next(request.values.get("next"))
        if request.method == "GET":
            return render_template("login.html", next=next_path, password_hint=self.password_hint())
        user_id = request.form.get("user_id", "").strip()
        password = request.form.get("password", "")
        if not user_id or not password:
            error = "Enter your user name and your password."
        elif (user := self.demo.users.authenticate(user_id, password)) is None:
            error = "Wrong user name or password."
        else:
            return self.start_session(user, redirect(next_path))
        page = render_template("login.html", next=next_path, error=error, password_hint=self.password_hint())
        return Response(page, status=401)

    def password_hint(self) -> str:
        if self.demo.settings.password == DEFAULT_PASSWORD:
            return f'the password is "{DEFAULT_PASSWORD}"'
        return "the password is the one given in VOK_TOKEN_DEMO_PASSWORD"

    def start_session(self, user: User, resp: BaseResponse) -> BaseResponse:
        """Login on this site: access and refresh tokens, the root header and the app header."""
        token_info = {"sid": secrets.token_hex(8), "site": self.site, "login_time": int(time.time())}
        self.Token.set_access_token(resp, user.user_id, user.acl, user.profile, token_info)
        self.Token.set_refresh_token(resp, user.user_id, token_info)
        if self.site == PORTAL:
            self.Token.set_root_header_token(resp, {"apps": user.apps})
        self.set_app_header(resp, user)
        return resp

    def set_app_header(self, resp: BaseResponse, user: User) -> None:
        app_info = {
            "Home": "/",
            "search": {"placeholder": f"Search {TITLES[self.site]}"},
            "status": {"role": "Role", "email": "E-mail"},
        }
        self.Token.set_app_header_token(resp, TITLES[self.site], app_info, user.profile)

    def current_login(self) -> Login | None:
        user_id, acl, profile, token_info = self.Token.parse_access_token()
        return Login(user_id, acl, profile, token_info) if user_id else None

    def root_header(self) -> dict[str, Any]:
        root = self.Token.get_root_header_token()
        return root if isinstance(root, dict) else {}

    def refresh_redirect(self) -> BaseResponse | None:
        """Where the refresh signal shows that a refresh token may exist, the way to it."""
        user_id, _ = self.Token.parse_refresh_signal()
        if not user_id:
            return None
        return redirect(url_for("refresh", next=request.full_path.rstrip("?")))

    def portal_url(self, path: str) -> str:
        return self.site_url(PORTAL, path)

    def site_url(self, site: str, path: str) -> str:
        return f"{request.scheme}://{site}.{self.Token.get_root_domain()}{path}"

    def page_header(self) -> dict[str, Any]:
        """Template values of the page header, read from the two header-token cookies."""
        root = self.root_header()
        menu = root.get("root_menu")
        if not isinstance(menu, dict):
            menu = {}
        app = self.Token.get_app_header_token()
        return {
            "site": self.site,
            "site_title": TITLES[self.site],
            "root": root,
            "root_menu": [(item.get("title"), self.demo_link(item.get("url"))) for item in menu.values()],
            "app": app if isinstance(app, dict) else {},
            "portal_url": self.portal_url("/"),
            "scheme": request.scheme,
        }

    def demo_link(self, url: Any) -> str:
        """The root menu's links use https; this demo serves the scheme it was reached by."""
        link = str(url)
        if link.startswith("https://") and request.scheme != "https":
            return f"{request.scheme}://{link.removeprefix('https://')}"
        return link

    def key_ring(self) -> list[dict[str, Any]]:
        access_token = request.cookies.get(self.Token.ACCESS_TOKEN_NAME, "")
        ring = []
        for index, key in enumerate(self.Token.keys):
            key_bytes = key.encode() if isinstance(key, str) else key
            ring.append(
                {
                    "number": index + 1,
                    "fingerprint": hashlib.sha256(key_bytes).hexdigest()[:12],
                    "signs": index == 0,
                    "signed_this": signed_with(access_token, key),
                }
            )
        return ring

    # -- pages -------------------------------------------------------------------------------

    def home(self) -> BaseResponse | str:
        login = self.current_login()
        if login is None:
            return self.without_access_token()
        if not may_open(login.acl, self.site):
            return message(f"{login.user_id} may not open {TITLES[self.site]}.", status=403)
        claims = self.Token.parse_token(request.cookies.get(self.Token.ACCESS_TOKEN_NAME, ""))
        return render_template(
            "home.html",
            login=login,
            acl_rules=login.acl.get_display_data()["content"],
            expires_in=max(0, int(claims.get("exp", 0) - time.time())),
            refreshed="refreshed" in request.args,
            keys=self.key_ring() if self.site == PORTAL else [],
            confirmed=self.site == PORTAL and getattr(self.demo.users.get(login.user_id), "confirmed", False),
        )

    def without_access_token(self) -> BaseResponse | str:
        refresh = self.refresh_redirect()
        if refresh is not None:
            return refresh
        logged_in = self.root_header().get("login")
        if self.site == PORTAL:
            resp = redirect(url_for("login"))
        elif logged_in:
            # Logged in at the portal but not here yet: the portal hands the login on.
            return redirect(self.portal_url(f"/sso?app={self.site}"))
        else:
            resp = flask.make_response(render_template("logged_out.html", logged_out=logged_in is False))
        if logged_in is False and self.has_token_cookies():
            # Logged out on another site: this site's cookies are stale, take them away too.
            self.Token.remove_all_tokens(resp)
        return resp

    def has_token_cookies(self) -> bool:
        names = (
            self.Token.ACCESS_TOKEN_NAME,
            self.Token.REFRESH_SIGNAL_NAME,
            self.Token.APP_HEADER_TOKEN_NAME,
        )
        return any(name in request.cookies for name in names)

    def refresh(self) -> BaseResponse | str:
        """A new access token from the refresh token, whose cookie is sent only here."""
        next_path = safe_next(request.args.get("next"))
        user_id, token_info = self.Token.parse_refresh_token()
        user = self.demo.users.get(user_id) if user_id else None
        if user is None:
            return redirect(next_path if self.site != PORTAL else url_for("login", next=next_path))
        separator = "&" if "?" in next_path else "?"
        resp = redirect(f"{next_path}{separator}refreshed")
        self.Token.set_access_token(resp, user.user_id, user.acl, user.profile, token_info)
        return resp

    def logout(self) -> BaseResponse:
        return self.Token.remove_all_tokens(redirect(url_for("home")))

    def hand_off(self) -> BaseResponse | str:
        """Portal: sends a logged-in user on to an application with a one-minute token."""
        app = request.args.get("app", "")
        if app not in APPLICATIONS:
            return message("There is no such application.", status=404)
        login = self.current_login()
        if login is None:
            return self.refresh_redirect() or redirect(url_for("login", next=request.full_path))
        if not may_open(login.acl, app):
            return message(f"{login.user_id} may not open {APPLICATIONS[app]}.", status=403)
        token_info = {"app": app, "sid": login.token_info.get("sid")}
        handoff = self.demo.HandoffToken.generate_confirm_token(login.user_id, token_info)
        return redirect(self.site_url(app, f"/sso/callback?token={handoff}"))

    def take_handoff(self) -> BaseResponse | str:
        """Application: logs in the user that the portal's handoff token names, once."""
        handoff = request.args.get("token", "")
        user_id, token_info = self.demo.HandoffToken.parse_confirm_token(handoff)
        user = self.demo.users.get(user_id) if user_id else None
        if user is None or token_info.get("app") != self.site or handoff in self.demo.used_handoffs:
            return message("This login link is invalid, has expired or has been used.", status=400)
        self.demo.used_handoffs.add(handoff)
        return self.start_session(user, redirect(url_for("home")))

    def rotate_key(self) -> BaseResponse | str:
        """Portal: a new key goes in front and signs from now on; the older keys still verify."""
        if self.current_login() is None:
            return message("Log in to rotate the keys.", status=401)
        self.Token.keys.insert(0, secrets.token_bytes(64))
        del self.Token.keys[3:]
        return redirect(url_for("home"))

    def send_confirmation(self) -> BaseResponse | str:
        login = self.current_login()
        if login is None:
            return message("Log in to confirm your e-mail address.", status=401)
        email = login.profile.get("email", "")
        confirm_token = self.Token.generate_confirm_token(login.user_id, {"email": email})
        return render_template(
            "mail.html",
            to=email,
            purpose="confirm your e-mail address",
            link=url_for("confirm", token=confirm_token, _external=True),
        )

    def confirm(self) -> BaseResponse | str:
        user_id, token_info = self.Token.parse_confirm_token(request.args.get("token", ""))
        user = self.demo.users.get(user_id) if user_id else None
        if user is None or token_info.get("email") != user.profile.get("email"):
            return message("This confirmation link is invalid or has expired.", status=400)
        user.confirmed = True
        return message(f"The e-mail address {token_info['email']} of {user.user_id} is confirmed.")

    def request_reset(self) -> BaseResponse | str:
        if request.method == "GET":
            return render_template("reset_request.html")
        user_id = request.form.get("user_id", "").strip()
        user = self.demo.users.get(user_id) if user_id else None
        if user is None:
            page = render_template("reset_request.html", error="Enter the user name of a demo user.")
            return Response(page, status=400)
        login_token = self.Token.generate_login_token(user.user_id, user.password_hash, {"purpose": "reset"})
        return render_template(
            "mail.html",
            to=user.profile.get("email", ""),
            purpose="choose a new password",
            link=url_for("reset_password", token=login_token, _external=True),
        )

    def reset_password(self) -> BaseResponse | str:
        reset_token = request.values.get("token", "")
        user_id, hashed_passwd, _ = self.Token.parse_login_token(reset_token)
        user = self.demo.users.get(user_id) if user_id else None
        # The token carries the password hash it was made for: once the password changes,
        # the link is spent.
        if user is None or not secrets.compare_digest(hashed_passwd, user.password_hash):
            return message("This password-reset link is invalid, has expired or has been used.", status=400)
        if request.method == "GET":
            return render_template("reset_password.html", token=reset_token, user_id=user.user_id)
        password = request.form.get("password", "")
        if len(password) < 8 or password != request.form.get("repeat", ""):
            error = "Enter the same new password twice, at least 8 characters long."
            page = render_template(
                "reset_password.html", token=reset_token, user_id=user.user_id, error=error
            )
            return Response(page, status=400)
        self.demo.users.set_password(user, password)
        return message(f"The password of {user.user_id} is changed. Log in with the new one.")

    # -- errors ------------------------------------------------------------------------------

    def http_error(self, error: HTTPException) -> BaseResponse | str:
        return message(error.description or error.name, status=error.code or 500)

    def server_error(self, error: Exception) -> BaseResponse | str:
        flask.current_app.logger.exception("request failed", exc_info=error)
        return message("Something went wrong on our side; the error is in the server's log.", status=500)


def message(text: str, status: int = 200) -> Response:
    return Response(render_template("message.html", text=text), status=status)


def safe_next(path: str | None) -> str:
    """A path on this site to go on to: never another host."""
    if not path or not path.startswith("/") or path.startswith("//") or "\\" in path:
        return "/"
    return path


def signed_with(token: str, key: str | bytes) -> bool:
    """Whether this very key made the token's signature (expiry aside)."""
    if not token:
        return False
    try:
        jwt.decode(token, key, algorithms=["HS512"], options={"verify_exp": False})
    except jwt.PyJWTError:
        return False
    return True


def create_demo(settings: DemoSettings | None = None) -> Callable[..., Iterable[bytes]]:
    """The WSGI application of the demo: the proxy and the three sites behind it."""
    return Demo(settings or DemoSettings())
