"""The three sites, their settings, and the proxy in front of them.

Every site is a Flask application of its own on ``vok_token.flask``. They share the users, the
key ring and the browser's cookies: the root header token and the marker of the current login,
which the portal writes for the whole root domain, and each site's host-only token cookies.
Every process that serves the demo (the workers of gunicorn) shares the database (users,
outbox, key ring) and the store (logouts, handoff nonces used once, login attempts): the
database file, or a Redis server with ``DEMO_REDIS``.
"""

from __future__ import annotations

import os
import sqlite3
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

import flask
from markupsafe import escape
from werkzeug.wrappers import Response

from vok_token.demo import apps, common, portal
from vok_token.demo.context import APPLICATIONS, EXTENSION, PORTAL, TITLES, Site
from vok_token.demo.database import Database, default_path
from vok_token.demo.handoff import NonceRecord, handoff_token_class
from vok_token.demo.keyring import SharedRing
from vok_token.demo.mail import Mailer, Outbox
from vok_token.demo.users import RESET_LIMIT, RESET_WINDOW, UserStore
from vok_token.flask import LoginThrottle, TokenManager
from vok_token.flask.parsers import keys as parse_keys
from vok_token.hosts import is_dns_name, split_host_port
from vok_token.store import SQLiteStore, Store, StoreError

if TYPE_CHECKING:
    from _typeshed.wsgi import StartResponse, WSGIEnvironment

DEFAULT_PASSWORD = "vok-demo"
REFRESH_PATH = "/auth/refresh"

#: The demo's settings and their defaults. Every one can be given in the environment with
#: Flask's prefix (FLASK_VOK_TOKEN_KEYS, FLASK_DEMO_PASSWORD, ...; values in JSON or plain text),
#: and to create_demo; so can every other VOK_TOKEN_ setting of vok_token.flask.
DEFAULTS: Mapping[str, Any] = {
    "VOK_TOKEN_ACCESS_TOKEN_LIFETIME": 30,  # short, so that a reload soon shows a refresh
    "VOK_TOKEN_LOGIN_TOKEN_LIFETIME": 900,  # password-reset links
    # The refresh token goes to its own path only; elsewhere the refresh signal stands for it.
    "VOK_TOKEN_REFRESH_TOKEN_PATH": REFRESH_PATH,
    # Served over plain HTTP on localhost: Secure only on the cookies of requests over HTTPS
    # (behind HTTPS set it to true, and every token cookie is __Host-, which no other host
    # under the root domain can set).
    "VOK_TOKEN_COOKIE_SECURE": "request",
    # The demo's proxy sets X-Forwarded-Host itself, overwriting whatever the client sent.
    "VOK_TOKEN_TRUST_FORWARDED_HOST": True,
    "DEMO_ROOT_DOMAIN": "vok.localhost",
    "DEMO_PORT": 8000,  # the port the sites are reached on: of the links the demo mails
    "DEMO_PASSWORD": DEFAULT_PASSWORD,  # of the demo users alice and bob
    "DEMO_LOGIN_ATTEMPTS": 5,  # login attempts per user name and client address, ...
    "DEMO_LOGIN_WINDOW": 300,  # ... in this many seconds
    "DEMO_DB": None,  # the database file; None: $XDG_DATA_HOME/vok-token/demo.db
    "DEMO_REDIS": None,  # a Redis URL: logouts, handoff nonces and login attempts go there
}


class DemoConfigError(ValueError):
    """A DEMO_ setting is unknown or has a value of the wrong kind."""


def configure(app: flask.Flask, name: str, given: Mapping[str, Any]) -> None:
    """The site's settings: the defaults, then the environment, then what was given; the
    site's own app header and login view come last."""
    app.config.from_mapping(DEFAULTS)
    app.config.from_prefixed_env()
    app.config.from_mapping(given)
    app.config.from_mapping(
        VOK_TOKEN_APP_NAME=TITLES[name],
        VOK_TOKEN_APP_INFO={
            "Home": "/",
            **({"Outbox": "/outbox"} if name == PORTAL else {}),
            "search": {"placeholder": f"Search {TITLES[name]}"},
            "status": {"role": "Role", "email": "E-mail"},
        },
        VOK_TOKEN_LOGIN_VIEW="portal.login" if name == PORTAL else None,
        # Where a stale login goes for a page that needs a fresh one (the password change).
        VOK_TOKEN_REAUTH_VIEW="portal.reauth" if name == PORTAL else None,
    )


def text_setting(config: flask.Config, name: str) -> str:
    value = config[name]
    if not isinstance(value, str):
        raise DemoConfigError(f"{name} must be text, not {value!r}")
    return value


def optional_text_setting(config: flask.Config, name: str) -> str | None:
    return None if config[name] is None else text_setting(config, name)


def given_keys(config: flask.Config) -> list[str] | None:
    """The keys the settings give, checked as the extension checks them; None for none."""
    if config.get("VOK_TOKEN_KEYS") is None:
        return None
    keys = parse_keys("KEYS", config["VOK_TOKEN_KEYS"])
    if not all(isinstance(key, str) for key in keys):
        raise DemoConfigError("the demo keeps its keys in its database: give them as text")
    return [str(key) for key in keys]


def open_store(config: flask.Config, path: str) -> Store:
    """The store the processes share: the Redis server DEMO_REDIS names, else the database file."""
    url = optional_text_setting(config, "DEMO_REDIS")
    if url is None:
        return SQLiteStore(path)
    if not url.startswith(("redis://", "rediss://", "unix://")):
        raise DemoConfigError("DEMO_REDIS must be a redis://, rediss:// or unix:// URL")
    try:
        from vok_token.store.redis import RedisStore  # redis-py: only the demo on Redis needs it
    except ImportError as error:
        raise DemoConfigError(f"DEMO_REDIS: {error}") from None
    try:
        return RedisStore(url)
    except ValueError as error:  # redis-py's message never repeats the URL's password
        raise DemoConfigError(f"DEMO_REDIS: {error}") from None


def number_setting(config: flask.Config, name: str) -> int:
    value = config[name]
    if isinstance(value, str) and value.isdecimal():
        value = int(value)
    if not isinstance(value, int) or isinstance(value, bool) or value < 1:
        raise DemoConfigError(f"{name} must be a whole number of at least 1, not {value!r}")
    return value


class Demo:
    """The three sites behind one WSGI entry that plays the reverse proxy."""

    def __init__(self, config: Mapping[str, Any] | None = None) -> None:
        given = dict(config or {})
        self.sites: dict[str, flask.Flask] = {}
        for name in TITLES:
            site = flask.Flask(__name__)
            configure(site, name, given)
            self.sites[name] = site
        settings = self.sites[PORTAL].config
        unknown = sorted(name for name in settings if name.startswith("DEMO_") and name not in DEFAULTS)
        if unknown:
            raise DemoConfigError(
                f"unknown setting {unknown[0]}; the demo's settings are {', '.join(n for n in DEFAULTS if n.startswith('DEMO_'))}"
            )
        self.root_domain: str = text_setting(settings, "DEMO_ROOT_DOMAIN").lower()
        if not is_dns_name(self.root_domain):
            raise DemoConfigError(
                f"DEMO_ROOT_DOMAIN must be a DNS name such as vok.localhost, not {self.root_domain!r}"
            )
        self.port = number_setting(settings, "DEMO_PORT")
        if self.port > 65535:
            raise DemoConfigError(f"DEMO_PORT must be a port number up to 65535, not {self.port}")
        self.password: str = text_setting(settings, "DEMO_PASSWORD")
        if len(self.password) < portal.MIN_PASSWORD:
            raise DemoConfigError(f"DEMO_PASSWORD must be at least {portal.MIN_PASSWORD} characters long")
        self.password_is_default = self.password == DEFAULT_PASSWORD
        attempts = number_setting(settings, "DEMO_LOGIN_ATTEMPTS")
        window = number_setting(settings, "DEMO_LOGIN_WINDOW")
        keys = given_keys(settings)
        self.path = optional_text_setting(settings, "DEMO_DB") or os.fspath(default_path())
        try:
            self.database = Database(self.path)
        except (OSError, sqlite3.Error) as error:
            raise DemoConfigError(f"the database {self.path!r} cannot be opened: {error}") from error
        try:
            self.store = open_store(settings, self.path)
        except StoreError as error:
            self.database.close()
            raise DemoConfigError(f"the database {self.path!r} cannot be opened: {error}") from error
        except BaseException:
            self.database.close()
            raise
        self.mailer = Mailer()
        try:
            self.ring = SharedRing(self.database, keys)
            self.users = UserStore(self.database, self.password)
            self.outbox = Outbox(self.database)
            # Both count in the sites' store (VOK_TOKEN_STORE), which every worker shares.
            self.login_throttle = LoginThrottle(attempts, window)
            self.reset_throttle = LoginThrottle(RESET_LIMIT, RESET_WINDOW, scope="reset")
            self.handoffs = NonceRecord(self.store)
            # One key ring for the three sites and the handoff token: a rotation at the portal
            # holds everywhere, in every process.
            self.handoff_class = handoff_token_class(self.ring.keys)
            self.managers = {name: self.init_site(name, site) for name, site in self.sites.items()}
        except BaseException:
            self.close()
            raise
        self.take_keys()

    @property
    def keys(self) -> list[str]:
        return self.ring.keys

    def take_keys(self) -> None:
        for manager in self.managers.values():
            manager.token_class.keys = list(self.ring.keys)
        self.handoff_class.keys = list(self.ring.keys)

    def rotate_keys(self) -> None:
        self.ring.rotate()
        self.take_keys()

    def close(self) -> None:
        """Closes the store and the database's connections of this process."""
        self.mailer.flush()
        self.store.close()
        self.database.close()

    def init_site(self, name: str, site: flask.Flask) -> TokenManager:
        site.extensions[EXTENSION] = Site(name, self)
        # Mailed links name the site by its configured host and port, never by the request's.
        site.config["VOK_TOKEN_EXTERNAL_URL"] = f"http://{name}.{self.root_domain}:{self.port}"
        site.config.update(VOK_TOKEN_KEYS=self.ring.keys, VOK_TOKEN_STORE=self.store)
        manager = TokenManager(site)
        manager.user_loader(self.load_user)
        manager.unauthorized_handler(common.unauthorized)
        if name == PORTAL:  # the one site with pages that need a fresh login
            manager.needs_reauth_handler(common.needs_reauth)
        site.register_blueprint(common.bp)
        site.register_blueprint(portal.bp if name == PORTAL else apps.bp)
        return manager

    def load_user(self, user_id: str, token_info: dict[str, Any]) -> tuple[Any, dict[str, Any]] | None:
        """Gives a refreshed access token the user's rights as they are now; refuses a user
        that is gone. A password change ends the user's other logins in the store, so no
        refresh token made before it gets this far."""
        user = self.users.get(user_id)
        if user is None:
            return None
        return user.acl, user.profile

    # -- the proxy ---------------------------------------------------------------------------

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        """Hands the request to the site its Host names, after setting X-Forwarded-Host to that
        host, as a proxy that sets (never passes on) the header does. A Host that is not one of
        the sites gets the page of the demo's addresses, with its port if it is a plain
        host[:port]."""
        if self.ring.changed():
            self.take_keys()
        name, port = self.parse_host(str(environ.get("HTTP_HOST", "")))
        site = self.sites.get(name)
        if site is None:
            return self.unknown_host(port)(environ, start_response)
        environ["HTTP_X_FORWARDED_HOST"] = f"{name}.{self.root_domain}{':' + port if port else ''}"
        return site(environ, start_response)

    def parse_host(self, host: str) -> tuple[str, str]:
        """(site name or "", port or "") of a Host header; ("", "") for one that is no plain
        host[:port]."""
        parsed = split_host_port(host.lower())
        if parsed is None:
            return "", ""
        name_part, port = parsed
        name, _, domain = name_part.partition(".")
        return (name if name in TITLES and domain == self.root_domain else ""), port

    def unknown_host(self, port: str) -> Response:
        links = "".join(
            f'<li><a href="http://{escape(name)}.{escape(self.root_domain)}{":" + port if port else ""}/">'
            f"{escape(title)}</a></li>"
            for name, title in TITLES.items()
        )
        body = f"<!doctype html><title>vok-token demo</title><p>This demo answers on:</p><ul>{links}</ul>"
        return Response(body, status=404, content_type="text/html; charset=utf-8")


def create_demo(config: Mapping[str, Any] | None = None) -> Demo:
    """The WSGI application of the demo: the proxy and the three sites behind it.

    ``config`` goes to every site's ``app.config`` after the environment's FLASK_ settings.
    """
    return Demo(config)


__all__ = ["APPLICATIONS", "DEFAULTS", "Demo", "create_demo"]
