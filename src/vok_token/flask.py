"""Flask integration: a current user, ``login_required``, implicit refresh and safe defaults.

``TokenManager`` builds on the public class methods of :class:`vok_token.token.FlaskToken`
and nothing else. Each application gets a subclass of its own (``manager.token_class``),
configured from ``app.config`` under the ``VOK_TOKEN_`` prefix, so two applications in one
process never share keys or lifetimes::

    app.config["VOK_TOKEN_KEYS"] = [...]  # 64 bytes or more each; the first signs
    tokens = TokenManager(app)

    @tokens.user_loader
    def load_user(user_id, token_info):
        return acl, profile  # or None: the refresh is refused

What the extension adds to every request, and why, is described in the README.
"""

from __future__ import annotations

import dataclasses
import difflib
import functools
import hashlib
import hmac
import inspect
import re
from collections.abc import Callable, Iterable, Mapping
from http.cookies import CookieError, SimpleCookie
from typing import TYPE_CHECKING, Any, Final, TypeVar, cast, overload
from urllib.parse import urlencode, urlsplit

try:
    import vok_engine  # noqa: F401  (vok_token.token needs it; say how to get it)
except ModuleNotFoundError as error:  # pragma: no cover - exercised in a subprocess by the tests
    if error.name != "vok_engine":
        raise
    raise ModuleNotFoundError(
        "vok_token needs the application framework package vok_engine, which is not installed. "
        "Install it, or where it is not available install the stand-in from a vok-token checkout: "
        "pip install ./stand-ins/vok_engine",
        name="vok_engine",
    ) from error

import flask
from flask import current_app, request
from vok_engine import Acl
from werkzeug.exceptions import Forbidden, Unauthorized
from werkzeug.local import LocalProxy
from werkzeug.middleware.proxy_fix import ProxyFix

from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from flask.typing import ResponseReturnValue
    from werkzeug.sansio.response import Response as BaseResponse
    from werkzeug.test import Client

__all__ = [
    "SETTINGS",
    "CurrentUser",
    "TokenConfigError",
    "TokenManager",
    "current_user",
    "exempt",
    "login_required",
    "safe_next",
]

_F = TypeVar("_F", bound=Callable[..., Any])
_R = TypeVar("_R", bound="BaseResponse")

UserLoader = Callable[[str, dict[str, Any]], "tuple[Acl, dict[str, Any]] | None"]
UnauthorizedHandler = Callable[[], "ResponseReturnValue"]

PREFIX: Final = "VOK_TOKEN_"
EXTENSION: Final = "vok_token"
REFRESH_ENDPOINT: Final = "vok_token.refresh"
MIN_KEY_BYTES: Final = 64
SAFE_METHODS: Final = frozenset({"GET", "HEAD", "OPTIONS", "TRACE"})
# Claims that a reader merges into token_info; a new token gets fresh ones.
_READER_CLAIMS: Final = ("name", "exp", "iss")
_STATE: Final = "vok_token.state"
_EXEMPT: Final = "_vok_token_exempt"

# The class's settings, with the base class's values as defaults.
_CLASS_SETTINGS: Final = (
    "ACCESS_TOKEN_LIFETIME",
    "REFRESH_TOKEN_LIFETIME",
    "CONFIRM_TOKEN_LIFETIME",
    "LOGIN_TOKEN_LIFETIME",
    "ACCESS_TOKEN_NAME",
    "REFRESH_TOKEN_NAME",
    "REFRESH_SIGNAL_NAME",
    "CONFIRM_TOKEN_NAME",
    "LOGIN_TOKEN_NAME",
    "ROOT_HEADER_TOKEN_NAME",
    "APP_HEADER_TOKEN_NAME",
    "ISSUER_ID",
    "ACCESS_TOKEN_PATH",
    "REFRESH_TOKEN_PATH",
)

#: Every ``VOK_TOKEN_`` setting (without the prefix) and its default. ``KEYS`` has none.
SETTINGS: Final[Mapping[str, Any]] = {
    "KEYS": None,
    **{name: getattr(FlaskToken, name) for name in _CLASS_SETTINGS},
    "LOGIN_VIEW": None,
    "IMPLICIT_REFRESH": True,
    "REFRESH_VIEW": True,
    "COOKIE_SECURE": None,
    "COOKIE_SAMESITE": "Lax",
    "CSRF_PROTECT": True,
    "TRUSTED_ORIGINS": (),
    "TRUST_FORWARDED_HOST": False,
    "APP_NAME": None,
    "APP_INFO": {},
}

_COOKIE_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_COOKIE_PATH = re.compile(r"/[\x21-\x3a\x3c-\x7e]*")  # printable ASCII without ";" or space
_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
_HOST = re.compile(rf"(?:{_LABEL}(?:\.{_LABEL})*|\[[0-9A-Fa-f:.]+\])(?::[0-9]{{1,5}})?")
_ORIGIN = re.compile(rf"(https?)://({_HOST.pattern})")
_DEFAULT_PORTS: Final = {"http": ":80", "https": ":443"}
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
_TRUE: Final = frozenset({"1", "true", "yes", "on"})
_FALSE: Final = frozenset({"0", "false", "no", "off", ""})


class TokenConfigError(ValueError):
    """A ``VOK_TOKEN_`` setting in ``app.config`` is missing, unknown or invalid."""


class CurrentUser:
    """The user of the current request, as the access token (or a refresh) names them.

    The anonymous user has the id ``""``, an empty ``Acl`` and empty dicts.
    """

    __slots__ = ("acl", "id", "profile", "refreshed", "token_info")

    def __init__(
        self,
        user_id: str = "",
        acl: Acl | None = None,
        profile: dict[str, Any] | None = None,
        token_info: dict[str, Any] | None = None,
        refreshed: bool = False,
    ) -> None:
        self.id = user_id
        self.acl = acl if acl is not None else Acl([])
        self.profile = profile if profile is not None else {}
        self.token_info = token_info if token_info is not None else {}
        #: True when this request's access token was issued from the refresh token.
        self.refreshed = refreshed

    @property
    def is_authenticated(self) -> bool:
        return bool(self.id)

    def __repr__(self) -> str:
        return f"<CurrentUser {self.id!r}>" if self.id else "<CurrentUser anonymous>"


@dataclasses.dataclass(slots=True)
class _RequestState:
    """What the extension learned about one request; kept in its WSGI environ."""

    user: CurrentUser
    refresh: bool = False  # issue a new access token for user on the response
    revoked: bool = False  # the user loader refused: expire this site's token cookies
    may_refresh: bool = False  # a refresh signal, with the refresh token kept to its own path
    written: bool = False  # login or logout wrote the cookies in this request


class _CookieWriter:
    """Stands for a response in the class's calls and adds the cookie attributes.

    The class calls ``set_cookie(name, value, max_age=..., path=...)`` (the root header also
    with ``domain=``); this passes each call on unchanged, adding HttpOnly to the three token
    cookies and SameSite and Secure to every cookie.
    """

    __slots__ = ("httponly", "response", "samesite", "secure")

    def __init__(
        self, response: BaseResponse, httponly: frozenset[str], secure: bool, samesite: str | None
    ) -> None:
        self.response = response
        self.httponly = httponly
        self.secure = secure
        self.samesite = samesite

    def set_cookie(self, key: str, value: str = "", *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("httponly", key in self.httponly)
        kwargs.setdefault("secure", self.secure)
        kwargs.setdefault("samesite", self.samesite)
        self.response.set_cookie(key, value, *args, **kwargs)


# -- configuration ---------------------------------------------------------------------------


def _keys(value: Any) -> list[str | bytes]:
    if isinstance(value, str):
        value = value.split()
    if isinstance(value, bytes) or not isinstance(value, Iterable):
        raise TokenConfigError(
            f"{PREFIX}KEYS must be a list of keys, or one string of whitespace-separated keys"
        )
    keys = list(value)
    if not keys:
        raise TokenConfigError(
            f"{PREFIX}KEYS is missing or empty: give at least one key of {MIN_KEY_BYTES} bytes or more "
            "(the first signs), e.g. secrets.token_urlsafe(64), from your secret store"
        )
    for index, key in enumerate(keys):
        if not isinstance(key, (str, bytes)):
            raise TokenConfigError(f"{PREFIX}KEYS[{index}] is a {type(key).__name__}; keys are str or bytes")
        size = len(key.encode() if isinstance(key, str) else key)
        if size < MIN_KEY_BYTES:
            # Never the key itself in a message: it may end up in a log.
            raise TokenConfigError(
                f"{PREFIX}KEYS[{index}] is {size} bytes long; HS512 keys must be at least {MIN_KEY_BYTES} bytes"
            )
    return keys


def _bool(name: str, value: Any) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, str) and value.strip().lower() in _TRUE | _FALSE:
        return value.strip().lower() in _TRUE
    raise TokenConfigError(f"{PREFIX}{name} must be True or False, not {value!r}")


def _int(name: str, value: Any, minimum: int) -> int:
    if isinstance(value, str) and value.strip().isdecimal():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        raise TokenConfigError(f"{PREFIX}{name} must be a whole number of at least {minimum}, not {value!r}")
    return value


def _class_setting(name: str, value: Any) -> Any:
    if name.endswith("_LIFETIME"):
        return _int(name, value, 1)
    if not isinstance(value, str):
        raise TokenConfigError(f"{PREFIX}{name} must be a string, not {type(value).__name__}")
    if name.endswith("_PATH") and not _COOKIE_PATH.fullmatch(value):
        raise TokenConfigError(f"{PREFIX}{name} must be a cookie path starting with '/', not {value!r}")
    if name in ("ACCESS_TOKEN_NAME", "REFRESH_TOKEN_NAME", "REFRESH_SIGNAL_NAME") or "HEADER" in name:
        if not _COOKIE_NAME.fullmatch(value):
            raise TokenConfigError(f"{PREFIX}{name} must be a valid cookie name, not {value!r}")
    elif not value and name != "ISSUER_ID":
        raise TokenConfigError(f"{PREFIX}{name} must not be empty")
    return value


def _normalize_origin(value: str) -> str | None:
    """``scheme://host[:port]`` in lower case without the scheme's default port, or None."""
    match = _ORIGIN.fullmatch(value.strip().lower())
    if match is None:
        return None
    origin = match.group(0)
    return origin.removesuffix(_DEFAULT_PORTS[match.group(1)])


def _trusted_origins(value: Any) -> frozenset[str]:
    if isinstance(value, str):
        value = value.split()
    if not isinstance(value, Iterable):
        raise TokenConfigError(
            f"{PREFIX}TRUSTED_ORIGINS must be a list of origins such as 'https://example.org'"
        )
    origins = set()
    for origin in value:
        normalized = _normalize_origin(origin) if isinstance(origin, str) else None
        if normalized is None:
            raise TokenConfigError(
                f"{PREFIX}TRUSTED_ORIGINS: {origin!r} is not an origin such as 'https://example.org' "
                "(scheme and host, no path)"
            )
        origins.add(normalized)
    return frozenset(origins)


@dataclasses.dataclass(frozen=True, slots=True)
class _Options:
    login_view: str | None
    implicit_refresh: bool
    refresh_view: bool
    cookie_secure: bool | None
    cookie_samesite: str | None
    csrf_protect: bool
    trusted_origins: frozenset[str]
    forwarded_hops: int
    app_name: str
    app_info: dict[str, Any]


def _read_config(app: flask.Flask) -> tuple[list[str | bytes], dict[str, Any], _Options]:
    given = {key[len(PREFIX) :]: value for key, value in app.config.items() if key.startswith(PREFIX)}
    for name in given:
        if name not in SETTINGS:
            close = difflib.get_close_matches(name, list(SETTINGS), n=1)
            hint = f"; did you mean {PREFIX}{close[0]}?" if close else ""
            raise TokenConfigError(f"unknown setting {PREFIX}{name}{hint}")
    keys = _keys(given.get("KEYS"))
    settings = {name: _class_setting(name, given[name]) for name in _CLASS_SETTINGS if name in given}
    names = [
        settings.get(name, getattr(FlaskToken, name))
        for name in (
            "ACCESS_TOKEN_NAME",
            "REFRESH_TOKEN_NAME",
            "REFRESH_SIGNAL_NAME",
            "ROOT_HEADER_TOKEN_NAME",
            "APP_HEADER_TOKEN_NAME",
        )
    ]
    if len(set(names)) != len(names):
        raise TokenConfigError(f"the five cookie names must differ from each other, not {names!r}")

    def option(name: str) -> Any:
        return given.get(name, SETTINGS[name])

    login_view = option("LOGIN_VIEW")
    if login_view is not None and (not isinstance(login_view, str) or not login_view):
        raise TokenConfigError(f"{PREFIX}LOGIN_VIEW must be an endpoint name or a path, not {login_view!r}")
    secure = option("COOKIE_SECURE")
    secure = None if secure is None or secure == "auto" else _bool("COOKIE_SECURE", secure)
    samesite = option("COOKIE_SAMESITE")
    if samesite is not None:
        samesite = str(samesite).capitalize()
        if samesite not in ("Lax", "Strict", "None"):
            raise TokenConfigError(f"{PREFIX}COOKIE_SAMESITE must be 'Lax', 'Strict', 'None' or None")
        if samesite == "None" and secure is not True:
            raise TokenConfigError(
                f"{PREFIX}COOKIE_SAMESITE='None' needs {PREFIX}COOKIE_SECURE=True: browsers refuse it otherwise"
            )
    trust = option("TRUST_FORWARDED_HOST")
    hops = int(trust) if isinstance(trust, bool) else _int("TRUST_FORWARDED_HOST", trust, 0)
    app_name = option("APP_NAME")
    if app_name is None:
        app_name = app.name
    if not isinstance(app_name, str):
        raise TokenConfigError(f"{PREFIX}APP_NAME must be a string")
    app_info = option("APP_INFO")
    if not isinstance(app_info, dict):
        raise TokenConfigError(
            f"{PREFIX}APP_INFO must be a dict: the app header's menu, 'search' and 'status'"
        )
    options = _Options(
        login_view=login_view,
        implicit_refresh=_bool("IMPLICIT_REFRESH", option("IMPLICIT_REFRESH")),
        refresh_view=_bool("REFRESH_VIEW", option("REFRESH_VIEW")),
        cookie_secure=secure,
        cookie_samesite=samesite,
        csrf_protect=_bool("CSRF_PROTECT", option("CSRF_PROTECT")),
        trusted_origins=_trusted_origins(option("TRUSTED_ORIGINS")),
        forwarded_hops=hops,
        app_name=app_name,
        app_info=dict(app_info),
    )
    return keys, settings, options


# -- request helpers -------------------------------------------------------------------------


def safe_next(target: object, default: str = "/") -> str:
    """``target`` if it is a path on this site to send the browser on to, else ``default``.

    Refused: anything but a string starting with a single "/", and any string holding a
    backslash or a control character (browsers drop tabs and newlines from URLs, so
    "/\\t/evil.example" would become "//evil.example", another host).
    """
    if not isinstance(target, str) or not target.startswith("/") or len(target) > 2048:
        return default
    if target.startswith("//") or "\\" in target or _CONTROL.search(target):
        return default
    parts = urlsplit(target)
    if parts.scheme or parts.netloc:
        return default
    return target


def _here() -> str:
    """The current request's path and query, as a ``next`` value."""
    path = request.script_root + request.path
    query = request.query_string.decode("latin-1")
    return safe_next(f"{path}?{query}" if query else path)


def _path_matches(path: str, cookie_path: str) -> bool:
    """Whether a browser sends a cookie with this ``cookie_path`` to ``path`` (RFC 6265 5.1.4)."""
    if path == cookie_path:
        return True
    return path.startswith(cookie_path) and (cookie_path.endswith("/") or path[len(cookie_path)] == "/")


def _wants_html() -> bool:
    accept = request.accept_mimetypes
    return accept.best_match(("application/json", "text/html")) == "text/html"


def _request() -> flask.Request:
    """The request object itself: one context lookup instead of one per attribute."""
    return cast("LocalProxy[flask.Request]", request)._get_current_object()


def _manager() -> TokenManager:
    manager = current_app.extensions.get(EXTENSION)
    if manager is None:
        raise RuntimeError(f"no TokenManager on the app {current_app.name!r}: call TokenManager(app) first")
    return cast(TokenManager, manager)


def _current_user() -> CurrentUser:
    return _manager().user()


#: The user of the current request; read once per request, on first use.
current_user: CurrentUser = cast(CurrentUser, LocalProxy(_current_user))


def exempt(view: _F) -> _F:
    """Marks a view as exempt from the cross-site request check (e.g. a webhook)."""
    setattr(view, _EXEMPT, True)
    return view


@overload
def login_required(view: _F) -> _F: ...
@overload
def login_required(
    *, api: bool = False, allow: Callable[[CurrentUser], bool] | None = None
) -> Callable[[_F], _F]: ...
def login_required(
    view: _F | None = None, *, api: bool = False, allow: Callable[[CurrentUser], bool] | None = None
) -> _F | Callable[[_F], _F]:
    """The view runs for a logged-in user only.

    Otherwise: where only the refresh signal is sent here, a 307 redirect to the refresh view
    (method and body kept); else the unauthorized handler, by default a redirect to the login
    view for a browser's page request and 401 for other requests and with ``api=True``.
    ``allow`` is checked with the user; False gives 403.
    """

    def decorate(view: _F) -> _F:
        # A coroutine view goes through the app's ensure_sync; a plain one is called directly.
        is_async = inspect.iscoroutinefunction(view)

        @functools.wraps(view)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            manager = _manager()
            state = manager._state()
            if not state.user.is_authenticated:
                if state.may_refresh and manager.refresh_url is not None:
                    return flask.redirect(manager.refresh_url + "?" + urlencode({"next": _here()}), 307)
                return manager.unauthorized(api=api)
            if allow is not None and not allow(state.user):
                raise Forbidden()
            if is_async:
                return current_app.ensure_sync(view)(*args, **kwargs)
            return view(*args, **kwargs)

        return cast(_F, wrapper)

    return decorate(view) if view is not None else decorate


# -- the extension ---------------------------------------------------------------------------


class TokenManager:
    """The Flask extension: one per application, kept in ``app.extensions["vok_token"]``."""

    token_class: type[FlaskToken]
    exempt = staticmethod(exempt)
    login_required = staticmethod(login_required)

    def __init__(self, app: flask.Flask | None = None) -> None:
        self.app: flask.Flask | None = None
        self._user_loader: UserLoader | None = None
        self._unauthorized: UnauthorizedHandler | None = None
        self.refresh_url: str | None = None
        if app is not None:
            self.init_app(app)

    def init_app(self, app: flask.Flask) -> None:
        """Reads the ``VOK_TOKEN_`` settings, makes the app's token class, installs the hooks."""
        if self.app is not None:
            raise RuntimeError("a TokenManager serves one app; make one TokenManager per app")
        if EXTENSION in app.extensions:
            raise RuntimeError(f"the app {app.name!r} already has a TokenManager")
        keys, settings, options = _read_config(app)
        namespace = {
            "__module__": __name__,
            "__doc__": f"The token class of the app {app.name!r}.",
            **settings,
        }
        token_class = cast("type[FlaskToken]", type("AppToken", (FlaskToken,), namespace))
        token_class.keys = keys
        self.token_class = token_class
        self.options = options
        self._httponly = frozenset(
            {token_class.ACCESS_TOKEN_NAME, token_class.REFRESH_TOKEN_NAME, token_class.REFRESH_SIGNAL_NAME}
        )
        self.app = app
        app.extensions[EXTENSION] = self
        # First of the app's before-request functions: the class must not see an untrusted
        # X-Forwarded-Host, whatever runs later.
        app.before_request_funcs.setdefault(None, []).insert(0, self._before_request)
        app.after_request(self._after_request)
        path = token_class.REFRESH_TOKEN_PATH
        if options.refresh_view and path != "/":
            methods = ["GET", "POST", "PUT", "PATCH", "DELETE"]
            app.add_url_rule(path, REFRESH_ENDPOINT, self._refresh_view, methods=methods)
            self.refresh_url = path

    # -- callbacks ---------------------------------------------------------------------------

    def user_loader(self, callback: UserLoader) -> UserLoader:
        """``callback(user_id, token_info)`` gives ``(acl, profile)`` for a refreshed access
        token, or None to refuse the refresh (a revoked session)."""
        self._user_loader = callback
        return callback

    def unauthorized_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """``callback()`` answers a request that ``login_required`` turns away."""
        self._unauthorized = callback
        return callback

    def unauthorized(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a request that needs a login it does not have."""
        if self._unauthorized is not None:
            return self._unauthorized()
        if not api and self.options.login_view and _wants_html():
            return flask.redirect(self.login_url(next_path or _here()), 303)
        raise Unauthorized()

    def login_url(self, next_path: str | None = None) -> str:
        """The login view's URL, with a ``next`` that stays on this site."""
        view = self.options.login_view
        if view is None:
            raise RuntimeError(f"set {PREFIX}LOGIN_VIEW to the login view's endpoint or path")
        if view.startswith("/"):
            if next_path is None:
                return view
            return f"{view}{'&' if '?' in view else '?'}{urlencode({'next': safe_next(next_path)})}"
        if next_path is None:
            return flask.url_for(view)
        return flask.url_for(view, next=safe_next(next_path))

    # -- the request -------------------------------------------------------------------------

    def user(self) -> CurrentUser:
        """The current request's user (what ``current_user`` stands for)."""
        return self._state().user

    def _state(self, refresh: bool | None = None) -> _RequestState:
        environ = _request().environ
        state: _RequestState | None = environ.get(_STATE)
        if state is None:
            state = environ[_STATE] = self._read_user(
                self.options.implicit_refresh if refresh is None else refresh
            )
        return state

    def _read_user(self, refresh: bool) -> _RequestState:
        cls = self.token_class
        user_id, acl, profile, token_info = cls.parse_access_token()
        if user_id and isinstance(acl, Acl):
            return _RequestState(CurrentUser(user_id, acl, profile, token_info))
        state = _RequestState(CurrentUser())
        if not refresh:
            return state
        if cls.REFRESH_TOKEN_NAME in request.cookies:
            user_id, token_info = cls.parse_refresh_token()
            if user_id:
                self._refresh(state, user_id, token_info)
        elif not _path_matches(request.script_root + request.path, cls.REFRESH_TOKEN_PATH):
            # The refresh token goes to its own path only; the signal says that one may exist.
            state.may_refresh = bool(cls.parse_refresh_signal()[0])
        return state

    def _refresh(self, state: _RequestState, user_id: str, token_info: dict[str, Any]) -> None:
        if self._user_loader is None:
            raise RuntimeError("implicit refresh needs a user loader: decorate one with @manager.user_loader")
        for claim in _READER_CLAIMS:
            token_info.pop(claim, None)
        loaded = self._user_loader(user_id, token_info)
        if loaded is None:
            state.revoked = True
            return
        acl, profile = loaded
        if not isinstance(acl, Acl) or not isinstance(profile, dict):
            raise TypeError("the user loader must return (acl, profile): an Acl and a dict, or None")
        state.user = CurrentUser(user_id, acl, profile, token_info, refreshed=True)
        state.refresh = True

    def _writer(self, response: BaseResponse) -> BaseResponse:
        secure = self.options.cookie_secure
        writer = _CookieWriter(
            response,
            self._httponly,
            request.is_secure if secure is None else secure,
            self.options.cookie_samesite,
        )
        return cast("BaseResponse", writer)

    def _before_request(self) -> None:
        req = _request()
        if "HTTP_X_FORWARDED_HOST" in req.environ:
            self._forwarded_host(req.environ)
        if self.options.csrf_protect and req.method not in SAFE_METHODS and not self.same_origin():
            view = self._app().view_functions.get(req.endpoint) if req.endpoint else None
            if not getattr(view, _EXEMPT, False):
                raise Forbidden("Cross-site request refused.")

    def _forwarded_host(self, environ: dict[str, Any]) -> None:
        """Lets X-Forwarded-Host reach the class only where a trusted proxy set it.

        The class reads the header from the request's environ; this runs first and leaves
        there the one value the trusted proxy added (as ProxyFix chooses it), or nothing.
        """
        hops = self.options.forwarded_hops or _proxy_fix_hops(self._app().wsgi_app)
        values = str(environ["HTTP_X_FORWARDED_HOST"]).split(",")
        chosen = values[-hops].strip() if 0 < hops <= len(values) else ""
        if _HOST.fullmatch(chosen) and len(chosen) <= 255:
            environ["HTTP_X_FORWARDED_HOST"] = chosen
        else:
            del environ["HTTP_X_FORWARDED_HOST"]

    def same_origin(self) -> bool:
        """Whether the current request may change state: not sent cross-site by a browser.

        A trusted Origin passes. Otherwise Sec-Fetch-Site decides where a browser sent it
        ("same-origin" or "none" pass); without it, an Origin must be the request's own; a
        request with neither header is not from a browser's page and passes.
        """
        environ = _request().environ
        origin: str | None = environ.get("HTTP_ORIGIN")
        site: str | None = environ.get("HTTP_SEC_FETCH_SITE")
        if site == "same-origin" or (site is None and origin is None):
            return True
        normalized = _normalize_origin(origin) if origin is not None else None
        if normalized is not None and normalized in self.options.trusted_origins:
            return True
        if site is not None:
            return site == "none"
        return normalized is not None and normalized == self._own_origin()

    def _own_origin(self) -> str | None:
        host = request.headers.get("X-Forwarded-Host") or request.host
        return _normalize_origin(f"{request.scheme}://{host}")

    def _after_request(self, response: flask.Response) -> flask.Response:
        state: _RequestState | None = _request().environ.get(_STATE)
        if state is None:
            return response
        # The answer depends on the cookies: shared caches must not hand it to another browser.
        vary = response.headers.get("Vary")
        if vary is None:
            response.headers["Vary"] = "Cookie"
        elif "cookie" not in vary.lower():
            response.headers["Vary"] = f"{vary}, Cookie"
        if state.written:
            return response
        if state.refresh:
            user = state.user
            self.token_class.set_access_token(
                self._writer(response), user.id, user.acl, user.profile, user.token_info
            )
        elif state.revoked:
            self._expire_tokens(response)
        return response

    def _expire_tokens(self, response: BaseResponse) -> None:
        """Expires this site's token cookies and app header, leaving the shared root header."""
        cls, writer = self.token_class, self._writer(response)
        writer.set_cookie(cls.ACCESS_TOKEN_NAME, "dummy", max_age=0, path=cls.ACCESS_TOKEN_PATH)
        writer.set_cookie(cls.REFRESH_SIGNAL_NAME, "dummy", max_age=0, path=cls.ACCESS_TOKEN_PATH)
        writer.set_cookie(cls.REFRESH_TOKEN_NAME, "dummy", max_age=0, path=cls.REFRESH_TOKEN_PATH)
        cls.remove_app_header_token(writer)

    def _refresh_view(self) -> ResponseReturnValue:
        """A new access token from the refresh token, whose cookie may go to this path only;
        then a 307 redirect to ``next`` (method and body kept), or 204 without one."""
        next_path = request.args.get("next")
        target = safe_next(next_path) if next_path is not None else None
        if not self._state(refresh=True).user.is_authenticated:
            return self.unauthorized(next_path=target)
        if target is None:
            return "", 204
        return flask.redirect(target, 307)

    # -- login and logout --------------------------------------------------------------------

    def login(
        self,
        response: _R,
        user_id: str,
        acl: Acl,
        profile: dict[str, Any],
        token_info: dict[str, Any] | None = None,
        apps: list[str] | None = None,
    ) -> _R:
        """Logs ``user_id`` in on ``response``: access and refresh tokens, root and app headers.

        ``apps`` makes the root header's menu; without it, a root header the browser holds is
        switched to logged in with its menu kept (else one with an empty menu is written).
        """
        if not isinstance(user_id, str) or not user_id:
            raise ValueError("user_id must be a non-empty string")
        cls, writer = self.token_class, self._writer(response)
        info = dict(token_info or {})
        cls.set_access_token(writer, user_id, acl, profile, info)
        cls.set_refresh_token(writer, user_id, info)
        root = cls.get_root_header_token() if apps is None else None
        if isinstance(root, dict) and root:
            cls.active_root_header_token(writer)
        else:
            cls.set_root_header_token(writer, {"apps": list(apps or [])})
        # The class takes "search" and "status" out of the dict it is given.
        cls.set_app_header_token(writer, self.options.app_name, dict(self.options.app_info), profile)
        self._mark_written(CurrentUser(user_id, acl, profile, info))
        return response

    def logout(self, response: _R) -> _R:
        """Logs out everywhere: the shared root header says logged out, this site's tokens go."""
        self.token_class.remove_all_tokens(self._writer(response))
        self._mark_written(CurrentUser())
        return response

    def _mark_written(self, user: CurrentUser) -> None:
        if flask.has_request_context():
            request.environ[_STATE] = _RequestState(user, written=True)

    # -- password reset ----------------------------------------------------------------------

    def password_reset_token(
        self, user_id: str, password_hash: str, token_info: dict[str, Any] | None = None
    ) -> str:
        """A password-reset token (``LOGIN_TOKEN_LIFETIME``) for a link you send the user.

        It carries a fingerprint of the stored hash, an HMAC keyed from the signing key, never
        the hash: the token is signed, not encrypted. Once the password changes, the link is spent.
        """
        fingerprint = _fingerprint(self.token_class.keys[0], password_hash)
        return self.token_class.generate_login_token(user_id, fingerprint, dict(token_info or {}))

    def check_password_reset_token(
        self, token: str | None, password_hash_of: Callable[[str], str | None]
    ) -> tuple[str, dict[str, Any]] | None:
        """``(user_id, token_info)`` if the token is valid and made for the hash stored now
        (``password_hash_of(user_id)``), else None."""
        if not isinstance(token, str):
            return None
        user_id, fingerprint, token_info = self.token_class.parse_login_token(token)
        if not user_id or not isinstance(fingerprint, str):
            return None
        stored = password_hash_of(user_id)
        if not isinstance(stored, str):
            return None
        given = fingerprint.encode()
        # Every key of the ring: a link signed before a rotation stays good until it runs out.
        if any(
            hmac.compare_digest(given, _fingerprint(key, stored).encode()) for key in self.token_class.keys
        ):
            for claim in (*_READER_CLAIMS, "password"):
                token_info.pop(claim, None)
            return user_id, token_info
        return None

    # -- tests -------------------------------------------------------------------------------

    def login_test_client(
        self,
        client: Client,
        user_id: str,
        acl: Acl,
        profile: dict[str, Any],
        token_info: dict[str, Any] | None = None,
        apps: list[str] | None = None,
        *,
        base_url: str = "http://localhost",
    ) -> None:
        """Gives a test client the cookies of a login as ``user_id``, without a login view."""
        app = self._app()
        with app.test_request_context(base_url=base_url):
            response = self.login(app.response_class(), user_id, acl, profile, token_info, apps)
        host = urlsplit(base_url).hostname or "localhost"
        for header in response.headers.getlist("Set-Cookie"):
            cookie: SimpleCookie = SimpleCookie()
            try:
                cookie.load(header)
            except CookieError as error:  # pragma: no cover - the class writes plain values
                raise RuntimeError(f"cannot read the cookie {header!r}") from error
            for name, morsel in cookie.items():
                domain = morsel["domain"].lstrip(".")
                client.set_cookie(
                    name,
                    morsel.value,
                    domain=domain or host,
                    origin_only=not domain,
                    path=morsel["path"] or "/",
                )

    def _app(self) -> flask.Flask:
        if self.app is None:
            raise RuntimeError("this TokenManager has no app yet: call init_app(app)")
        return self.app


def _proxy_fix_hops(wsgi_app: Any) -> int:
    """The ``x_host`` of a ProxyFix around the app's ``wsgi_app``, or 0."""
    for _ in range(16):
        if isinstance(wsgi_app, ProxyFix):
            return wsgi_app.x_host
        wsgi_app = getattr(wsgi_app, "app", None)
        if wsgi_app is None:
            break
    return 0


def _fingerprint(key: str | bytes, password_hash: str) -> str:
    """HMAC-SHA256 of the stored hash, keyed with a key derived from a signing key."""
    key_bytes = key.encode() if isinstance(key, str) else key
    derived = hmac.new(key_bytes, b"vok_token password-reset fingerprint", hashlib.sha256).digest()
    return hmac.new(derived, password_hash.encode(), hashlib.sha256).hexdigest()
