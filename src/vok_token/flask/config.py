"""The ``VOK_TOKEN_`` settings: each declared once, in the table ``SETTINGS``.

An entry gives the name (without the prefix), the default, the parser that checks a value
from ``app.config`` (see ``vok_token.flask.parsers``) and one line saying what it does.
``read_config`` reads an app's settings through the table: the class settings go on the
app's token class, the others into its ``Options``.
"""

from __future__ import annotations

import dataclasses
import difflib
from collections.abc import Callable, Mapping
from datetime import timedelta
from typing import Any, Final, Generic, TypeVar

from vok_token.flask.names import PREFIX
from vok_token.flask.parsers import (
    TokenConfigError,
    app_info,
    claim_name,
    cookie_name,
    cookie_path,
    endpoint_or_path,
    external_url,
    keys,
    lifetime,
    optional_lifetime,
    optional_text,
    origins,
    proxy_count,
    root_domain,
    same_site,
    store,
    switch,
    switch_or_auto,
    text,
    whole_number,
)
from vok_token.token import FlaskToken

__all__ = ["PREFIX", "SETTINGS", "Options", "Setting", "TokenConfigError", "read_config"]

T = TypeVar("T")


@dataclasses.dataclass(frozen=True, slots=True)
class Setting(Generic[T]):
    """One ``VOK_TOKEN_`` setting of ``app.config``."""

    #: The name without the ``VOK_TOKEN_`` prefix.
    name: str
    #: The value when ``app.config`` has none, which goes through ``parse`` too; for a
    #: setting of the class, the class's own value, which the app's token class inherits.
    default: Any
    #: ``parse(name, value)`` checks a value and gives what the extension uses, or raises
    #: TokenConfigError saying what is wrong.
    parse: Callable[[str, Any], T]
    #: What the setting does, in one line.
    doc: str


# -- the table -----------------------------------------------------------------------------------


def _on_the_class(name: str, parse: Callable[[str, Any], T], doc: str) -> Setting[T]:
    """A setting of the class, whose own value is the default."""
    return Setting(name, getattr(FlaskToken, name), parse, doc)


KEYS: Final = Setting(
    "KEYS",
    None,
    keys,
    "required: the key list, or one string of whitespace-separated keys; the first signs; "
    "each at least 64 bytes",
)

ACCESS_TOKEN_LIFETIME: Final = _on_the_class(
    "ACCESS_TOKEN_LIFETIME", lifetime, "how long an access token is good for: seconds or a timedelta"
)
REFRESH_TOKEN_LIFETIME: Final = _on_the_class(
    "REFRESH_TOKEN_LIFETIME", lifetime, "how long a refresh token is good for: seconds or a timedelta"
)
CONFIRM_TOKEN_LIFETIME: Final = _on_the_class(
    "CONFIRM_TOKEN_LIFETIME", lifetime, "how long a confirm token is good for: seconds or a timedelta"
)
LOGIN_TOKEN_LIFETIME: Final = _on_the_class(
    "LOGIN_TOKEN_LIFETIME",
    lifetime,
    "how long a password-reset (login) token is good for: seconds or a timedelta",
)
ACCESS_TOKEN_NAME: Final = _on_the_class(
    "ACCESS_TOKEN_NAME", cookie_name, "the access token's cookie name and claim"
)
REFRESH_TOKEN_NAME: Final = _on_the_class(
    "REFRESH_TOKEN_NAME", cookie_name, "the refresh token's cookie name and claim"
)
REFRESH_SIGNAL_NAME: Final = _on_the_class(
    "REFRESH_SIGNAL_NAME", cookie_name, "the refresh signal's cookie name and claim"
)
CONFIRM_TOKEN_NAME: Final = _on_the_class("CONFIRM_TOKEN_NAME", claim_name, "the confirm token's claim")
LOGIN_TOKEN_NAME: Final = _on_the_class(
    "LOGIN_TOKEN_NAME", claim_name, "the password-reset (login) token's claim"
)
ROOT_HEADER_TOKEN_NAME: Final = _on_the_class(
    "ROOT_HEADER_TOKEN_NAME",
    cookie_name,
    "the root header's cookie name, shared by the sites of the root domain",
)
APP_HEADER_TOKEN_NAME: Final = _on_the_class(
    "APP_HEADER_TOKEN_NAME", cookie_name, "the app header's cookie name"
)
ISSUER_ID: Final = _on_the_class("ISSUER_ID", text, "the iss claim of every token")
ACCESS_TOKEN_PATH: Final = _on_the_class(
    "ACCESS_TOKEN_PATH", cookie_path, "the path of the access-token and refresh-signal cookies"
)
REFRESH_TOKEN_PATH: Final = _on_the_class(
    "REFRESH_TOKEN_PATH",
    cookie_path,
    "the path of the refresh-token cookie; any other than / gets the refresh view",
)

LOGIN_VIEW: Final = Setting(
    "LOGIN_VIEW",
    None,
    endpoint_or_path,
    "endpoint name or path of the login view; None: 401 for every logged-out request",
)
IMPLICIT_REFRESH: Final = Setting(
    "IMPLICIT_REFRESH",
    True,
    switch,
    "renew a missing or expired access token from the refresh token inside the request",
)
REFRESH_VIEW: Final = Setting(
    "REFRESH_VIEW", True, switch, "serve the refresh view at REFRESH_TOKEN_PATH when that is not /"
)
COOKIE_SECURE: Final = Setting(
    "COOKIE_SECURE",
    None,
    switch_or_auto,
    "None: as True, but in debug or testing mode as 'request'; 'request': Secure on cookies "
    "of requests that came over HTTPS; True or False: Secure always (and prefixed names) or never",
)
COOKIE_SAMESITE: Final = Setting(
    "COOKIE_SAMESITE",
    "Lax",
    same_site,
    "'Lax', 'Strict', 'None' (needs COOKIE_SECURE = True) or None for no attribute",
)
CSRF_PROTECT: Final = Setting("CSRF_PROTECT", True, switch, "refuse cross-site requests with unsafe methods")
TRUSTED_ORIGINS: Final = Setting(
    "TRUSTED_ORIGINS",
    (),
    origins,
    "origins (https://portal.example.org) whose requests pass the cross-site check",
)
TRUST_FORWARDED_HOST: Final = Setting(
    "TRUST_FORWARDED_HOST",
    False,
    proxy_count,
    "how many proxies in front set X-Forwarded-Host (True: one); False: ignore a client's header",
)
APP_NAME: Final = Setting("APP_NAME", None, optional_text, "the app header's name; None: app.name")
APP_INFO: Final = Setting(
    "APP_INFO", {}, app_info, "the app header's menu, with optional 'search' and 'status'"
)
ROOT_DOMAIN: Final = Setting(
    "ROOT_DOMAIN",
    None,
    root_domain,
    "the domain the sites share ('example.org'): the root header's Domain and menu, whatever "
    "the request's host; None: derived from the host",
)
EXTERNAL_URL: Final = Setting(
    "EXTERNAL_URL",
    None,
    external_url,
    "scheme and host ('https://mail.example.org') of the links external_url builds for mail; "
    "None: from SERVER_NAME",
)
COOKIE_NAME_PREFIXES: Final = Setting(
    "COOKIE_NAME_PREFIXES",
    True,
    switch,
    "with COOKIE_SECURE = True, name the token cookies __Host- (path /) or __Secure-; False: plain names",
)
HEADER_COOKIES: Final = Setting(
    "HEADER_COOKIES",
    True,
    switch,
    "write the root and app header cookies; False for a standalone app: only the token cookies",
)
CHECK_EVERY_REQUEST: Final = Setting(
    "CHECK_EVERY_REQUEST",
    False,
    switch,
    "ask the user loader on every request that reads the user, not only at each refresh, so "
    "that taking rights away holds from the next request on (a logout always does)",
)
STORE: Final = Setting(
    "STORE",
    "sqlite:///vok_token.db",
    store,
    "where logouts are recorded for every worker to see: 'sqlite:///vok_token.db' (a file in "
    "the instance folder, for the workers of one machine; 'sqlite:////abs/path.db' elsewhere), "
    "'redis://host:6379/0' (many hosts), 'memory://' (this process), a vok_token.store.Store, "
    "or None (a logout ends the login in its own browser only)",
)
STORE_REQUIRED: Final = Setting(
    "STORE_REQUIRED",
    True,
    switch,
    "init_app asks the store once and stops when it does not answer; False: the app starts "
    "anyway, with the error logged, and renews no access token until the store answers",
)
LOGIN_MARKER_NAME: Final = Setting(
    "LOGIN_MARKER_NAME",
    "vok_login",
    cookie_name,
    "the name of the cookie, on the root domain as the root header, that names the browser's current login",
)
LOGIN_MAX_AGE: Final = Setting(
    "LOGIN_MAX_AGE",
    timedelta(days=30),
    optional_lifetime,
    "a login ends this long after the user logged in, however often it is renewed: seconds or "
    "a timedelta; None: when its refresh token expires",
)
IDLE_TIMEOUT: Final = Setting(
    "IDLE_TIMEOUT",
    timedelta(days=7),
    optional_lifetime,
    "a login not renewed for this long ends (longer than ACCESS_TOKEN_LIFETIME): seconds or a "
    "timedelta; None: no limit",
)
LOGINS_PER_USER: Final = Setting(
    "LOGINS_PER_USER",
    20,
    whole_number(0),
    "how many logins of one user the store lists; a login beyond them ends the oldest; 0: no list",
)
FRESH_LIFETIME: Final = Setting(
    "FRESH_LIFETIME",
    timedelta(minutes=15),
    lifetime,
    "how long a login stays fresh after the user gave their password: seconds or a timedelta",
)
REAUTH_VIEW: Final = Setting(
    "REAUTH_VIEW",
    None,
    endpoint_or_path,
    "endpoint name or path of the view where a logged-in user gives their password again; "
    "None: 401 for a login that is not fresh",
)
VERIFIED_CACHE_SIZE: Final = Setting(
    "VERIFIED_CACHE_SIZE",
    4096,
    whole_number(0),
    "how many verified tokens each worker remembers for the app, answered without a signature "
    "check until they expire (about 1.2 KB each); 0: none",
)

#: The settings of the class, set on the app's token class where ``app.config`` gives them.
CLASS_SETTINGS: Final = (
    ACCESS_TOKEN_LIFETIME,
    REFRESH_TOKEN_LIFETIME,
    CONFIRM_TOKEN_LIFETIME,
    LOGIN_TOKEN_LIFETIME,
    ACCESS_TOKEN_NAME,
    REFRESH_TOKEN_NAME,
    REFRESH_SIGNAL_NAME,
    CONFIRM_TOKEN_NAME,
    LOGIN_TOKEN_NAME,
    ROOT_HEADER_TOKEN_NAME,
    APP_HEADER_TOKEN_NAME,
    ISSUER_ID,
    ACCESS_TOKEN_PATH,
    REFRESH_TOKEN_PATH,
)
#: The settings of the extension, read into the manager's ``Options``.
OPTION_SETTINGS: Final = (
    KEYS,
    LOGIN_VIEW,
    IMPLICIT_REFRESH,
    REFRESH_VIEW,
    COOKIE_SECURE,
    COOKIE_SAMESITE,
    CSRF_PROTECT,
    TRUSTED_ORIGINS,
    TRUST_FORWARDED_HOST,
    APP_NAME,
    APP_INFO,
    ROOT_DOMAIN,
    EXTERNAL_URL,
    COOKIE_NAME_PREFIXES,
    HEADER_COOKIES,
    CHECK_EVERY_REQUEST,
    STORE,
    STORE_REQUIRED,
    LOGIN_MARKER_NAME,
    LOGIN_MAX_AGE,
    IDLE_TIMEOUT,
    LOGINS_PER_USER,
    FRESH_LIFETIME,
    REAUTH_VIEW,
    VERIFIED_CACHE_SIZE,
)
#: Every ``VOK_TOKEN_`` setting of ``app.config``, in the order of the documentation.
SETTINGS: Final[tuple[Setting[Any], ...]] = (KEYS, *CLASS_SETTINGS, *OPTION_SETTINGS[1:])

#: The cookies the class writes: the token cookies, which page scripts must not read (HttpOnly),
#: and the header cookies, from which page scripts draw the page header.
TOKEN_COOKIES: Final = (ACCESS_TOKEN_NAME, REFRESH_TOKEN_NAME, REFRESH_SIGNAL_NAME)
HEADER_COOKIE_NAMES: Final = (ROOT_HEADER_TOKEN_NAME, APP_HEADER_TOKEN_NAME)

_BY_NAME: Final = {setting.name: setting for setting in SETTINGS}


class Options:
    """An app's parsed extension settings: ``options[CSRF_PROTECT]`` and so on."""

    __slots__ = ("_values",)

    def __init__(self, values: Mapping[str, Any]) -> None:
        self._values = dict(values)

    def __getitem__(self, setting: Setting[T]) -> T:
        value: T = self._values[setting.name]  # made by setting.parse
        return value


def read_config(
    config: Mapping[str, Any], instance_path: str | None = None
) -> tuple[dict[str, Any], Options]:
    """The class settings that ``config`` gives, parsed, and the options with their defaults.
    A relative SQLite path in ``STORE`` is under ``instance_path``, as Flask-SQLAlchemy
    places one.

    Raises TokenConfigError for an unknown ``VOK_TOKEN_`` name (with the nearest known one: a
    typo must not silently do nothing) and for a value its parser refuses.
    """
    given = {key.removeprefix(PREFIX): value for key, value in config.items() if key.startswith(PREFIX)}
    for name in given:
        if name not in _BY_NAME:
            close = difflib.get_close_matches(name, list(_BY_NAME), n=1)
            hint = f"; did you mean {PREFIX}{close[0]}?" if close else "."
            raise TokenConfigError(
                f"Unknown setting {PREFIX}{name}{hint} Rename or remove it: the settings page of "
                "the documentation lists them all."
            )
    options = Options(
        {
            s.name: (
                store(s.name, given.get(s.name, s.default), instance_path)
                if s is STORE
                else s.parse(s.name, given.get(s.name, s.default))
            )
            for s in OPTION_SETTINGS
        }
    )
    class_settings = {s.name: s.parse(s.name, given[s.name]) for s in CLASS_SETTINGS if s.name in given}
    if options[COOKIE_SAMESITE] == "None" and options[COOKIE_SECURE] is not True:
        raise TokenConfigError(
            f"{PREFIX}COOKIE_SAMESITE = 'None' needs {PREFIX}COOKIE_SECURE = True, or browsers refuse "
            f"the cookies. Set {PREFIX}COOKIE_SECURE = True, or another {PREFIX}COOKIE_SAMESITE."
        )
    return class_settings, options


#: The seven names of an app's token class: of the five cookies, and the claims of the two
#: tokens that travel in links. A token's name is its kind: a name shared by two kinds would
#: let a mailed confirmation link pass for an access token cookie.
NAMES: Final = (*TOKEN_COOKIES, *HEADER_COOKIE_NAMES, CONFIRM_TOKEN_NAME, LOGIN_TOKEN_NAME)


def check_cookie_names(token_class: type[FlaskToken]) -> None:
    """The seven names of an app's token class must all differ."""
    names = {setting.name: getattr(token_class, setting.name) for setting in NAMES}
    seen: dict[str, str] = {}
    for setting, name in names.items():
        if name in seen:
            raise TokenConfigError(
                f"{PREFIX}{setting} and {PREFIX}{seen[name]} are both {name!r}. Give each a name of "
                "its own: the cookie names must differ from each other and from the claims of the "
                "confirm and login tokens."
            )
        seen[name] = setting
