"""The three sites, their settings, and the proxy in front of them.

Every site is a Flask application of its own on ``vok_token.flask``. They share the users, the
key ring and the browser's cookies: the root header token, which the portal writes for the
whole root domain, and each site's host-only token cookies.
"""

from __future__ import annotations

import secrets
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

import flask
from markupsafe import escape
from werkzeug.wrappers import Response

from vok_token.demo import apps, common, portal
from vok_token.demo.context import APPLICATIONS, EXTENSION, PORTAL, TITLES, Site
from vok_token.demo.handoff import NonceRecord, handoff_token_class
from vok_token.demo.mail import Outbox
from vok_token.demo.users import AttemptLimiter, UserStore
from vok_token.flask import TokenManager
from vok_token.hosts import is_dns_name, split_host_port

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
    # The demo's proxy sets X-Forwarded-Host itself, overwriting whatever the client sent.
    "VOK_TOKEN_TRUST_FORWARDED_HOST": True,
    "DEMO_ROOT_DOMAIN": "vok.localhost",
    "DEMO_PORT": 8000,  # the port the sites are reached on: of the links the demo mails
    "DEMO_PASSWORD": DEFAULT_PASSWORD,  # of the demo users alice and bob
    "DEMO_LOGIN_ATTEMPTS": 5,  # failed logins per user name, and per client address, ...
    "DEMO_LOGIN_WINDOW": 300,  # ... in this many seconds
}


class DemoConfigError(ValueError):
    """A DEMO_ setting is unknown or has a value of the wrong kind."""


def configure(app: flask.Flask, name: str, given: Mapping[str, Any], keys: list[str]) -> None:
    """The site's settings: the defaults, then the environment, then what was given; the
    site's own app header and login view come last."""
    app.config.from_mapping(DEFAULTS, VOK_TOKEN_KEYS=keys)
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
    )


def text_setting(config: flask.Config, name: str) -> str:
    value = config[name]
    if not isinstance(value, str):
        raise DemoConfigError(f"{name} must be text, not {value!r}")
    return value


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
        default_keys = [secrets.token_urlsafe(64)]  # one key per run, unless keys are given
        self.sites: dict[str, flask.Flask] = {}
        for name in TITLES:
            site = flask.Flask(__name__)
            configure(site, name, given, default_keys)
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
        self.users = UserStore(self.password)
        self.outbox = Outbox()
        self.limiter = AttemptLimiter(
            number_setting(settings, "DEMO_LOGIN_ATTEMPTS"),
            number_setting(settings, "DEMO_LOGIN_WINDOW"),
        )
        self.handoffs = NonceRecord()
        managers = {name: self.init_site(name, site) for name, site in self.sites.items()}
        # One key ring for the three sites and the handoff token: a rotation at the portal
        # holds everywhere.
        self.keys = managers[PORTAL].token_class.keys
        for manager in managers.values():
            manager.token_class.keys = self.keys
        self.handoff_class = handoff_token_class(self.keys)

    def init_site(self, name: str, site: flask.Flask) -> TokenManager:
        site.extensions[EXTENSION] = Site(name, self)
        # Mailed links name the site by its configured host and port, never by the request's.
        site.config["VOK_TOKEN_EXTERNAL_URL"] = f"http://{name}.{self.root_domain}:{self.port}"
        manager = TokenManager(site)
        manager.user_loader(self.load_user)
        manager.unauthorized_handler(common.unauthorized)
        site.register_blueprint(common.bp)
        site.register_blueprint(portal.bp if name == PORTAL else apps.bp)
        return manager

    def load_user(self, user_id: str, token_info: dict[str, Any]) -> tuple[Any, dict[str, Any]] | None:
        """Gives a refreshed access token its rights; refuses a login from before the last
        password change."""
        user = self.users.get(user_id)
        if user is None or token_info.get("session") != user.session:
            return None
        return user.acl, user.profile

    # -- the proxy ---------------------------------------------------------------------------

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        """Hands the request to the site its Host names, after setting X-Forwarded-Host to that
        host, as a proxy that sets (never passes on) the header does. A Host that is not one of
        the sites gets the page of the demo's addresses, with its port if it is a plain
        host[:port]."""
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
