"""What a TokenManager keeps for each application it serves, in ``app.extensions["vok_token"]``.

One manager may serve many applications (a module-level ``tokens = TokenManager()`` with
``tokens.init_app(app)`` in a factory): the callbacks live on the manager, which shares them
with the state of each app it serves (``Callbacks``); everything that comes from an app's
configuration lives here, and every request finds it through ``current_app``.
"""

from __future__ import annotations

import dataclasses
import functools
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

from flask import Flask, current_app
from vok_engine import Acl
from werkzeug.local import LocalProxy

from vok_token.flask import config
from vok_token.flask.config import Options, check_cookie_names, read_config
from vok_token.flask.cookie_header import header_token_methods
from vok_token.flask.cookies import cookie_security, name_token_cookies, no_root_header, token_cookie_names
from vok_token.flask.domains import RootDomain
from vok_token.flask.logins import Logins, logins_of
from vok_token.flask.names import EXTENSION
from vok_token.flask.registry import Registry
from vok_token.flask.token_cache import parse_token_method
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    import flask
    from flask.typing import ResponseReturnValue

__all__ = ["EXTENSION", "AppState", "Callbacks", "current_app_state", "new_app_state"]

#: ``load_user(user_id, token_info)`` gives ``(acl, profile)`` (None for either: no rights, no
#: profile), or None to refuse the user.
UserLoader = Callable[[str, dict[str, Any]], "tuple[Acl | None, dict[str, Any] | None] | None"]

#: ``handler()`` answers a request that is turned away.
UnauthorizedHandler = Callable[[], "ResponseReturnValue"]


@dataclasses.dataclass(slots=True, eq=False)
class Callbacks:
    """The callbacks of a TokenManager, one object shared by the state of every app it
    serves: a callback registered after ``init_app`` holds at once for each of them."""

    #: ``@tokens.user_loader``: asked for the rights of a refreshed (or checked) user.
    user_loader: UserLoader | None = None
    #: ``@tokens.unauthorized_handler``: answers a request that needs a login.
    unauthorized: UnauthorizedHandler | None = None
    #: ``@tokens.needs_reauth_handler``: answers a request that needs a fresh login.
    needs_reauth: UnauthorizedHandler | None = None


@dataclasses.dataclass(slots=True, eq=False)
class AppState:
    """One application's part of a TokenManager: ``app.extensions["vok_token"]``."""

    #: The TokenManager serving the app (``app.extensions["vok_token"].manager``). The
    #: modules below the manager never call it: they find what they need here.
    manager: object
    #: The manager's callbacks, shared with every app it serves.
    callbacks: Callbacks
    #: The app's own subclass of FlaskToken, with its keys and class settings.
    token_class: type[FlaskToken]
    #: The app's extension settings.
    options: Options
    #: The names of the cookies page scripts must not read (HttpOnly).
    httponly: frozenset[str]
    #: The app header's name.
    app_name: str
    #: Whether the current request's root header cookie may name the root domain
    #: (vok_token.flask.domains); False: host-only.
    shares_domain: Callable[[], bool]
    #: The app's login ids: the marker cookie and the logouts in its store
    #: (vok_token.flask.logins).
    logins: Logins
    #: The logins of each user, in its store (vok_token.flask.registry).
    registry: Registry
    #: Secure on every cookie (True), on none (False), or on those of requests that came over
    #: HTTPS (None): ``VOK_TOKEN_COOKIE_SECURE`` as the app started (vok_token.flask.cookies).
    cookie_secure: bool | None = None
    #: The refresh view's path, where the extension serves one.
    refresh_url: str | None = None
    #: The checks of the app's first request have passed (vok_token.flask.first_request).
    checked: bool = False
    #: The app's ``ensure_sync`` is Flask's own, as the app started: a view that is no
    #: coroutine function runs as it is (vok_token.flask.decorators).
    plain_sync: bool = False
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock, repr=False)


def new_app_state(app: flask.Flask, manager: object, callbacks: Callbacks) -> AppState:
    """The state of an app that ``manager`` begins to serve, from the app's ``VOK_TOKEN_``
    settings: its own token class, its logins in its store, and the manager's callbacks."""
    class_settings, options = read_config(app.config, app.instance_path)
    root_domain = RootDomain(options[config.ROOT_DOMAIN])
    namespace = {
        "__module__": "vok_token.flask",
        "__doc__": f"The token class of the app {app.name!r}.",
        **class_settings,
        **root_domain.token_class_methods(),
        **header_token_methods(),  # the header cookies read as the extension reads its own
        **parse_token_method(options[config.VERIFIED_CACHE_SIZE]),  # verified tokens remembered
    }
    if not options[config.HEADER_COOKIES]:
        namespace["get_root_header_token"] = classmethod(no_root_header)
    token_class = cast("type[FlaskToken]", type("AppToken", (FlaskToken,), namespace))
    check_cookie_names(token_class)  # the names as given, then as prefixed
    secure = cookie_security(options[config.COOKIE_SECURE], app.debug or app.testing)
    name_token_cookies(token_class, secure is True, options[config.COOKIE_NAME_PREFIXES])
    check_cookie_names(token_class)
    token_class.keys = options[config.KEYS]
    app_name = options[config.APP_NAME]
    logins = logins_of(app, token_class, options)
    return AppState(
        manager,
        callbacks,
        token_class,
        options,
        token_cookie_names(token_class),
        app.name if app_name is None else app_name,
        functools.partial(root_domain.shares, token_class),
        logins,
        Registry(
            logins.records,
            options[config.LOGINS_PER_USER],
            options[config.LOGIN_MAX_AGE],
            options[config.IDLE_TIMEOUT],
            token_class.REFRESH_TOKEN_LIFETIME,
        ),
        cookie_secure=secure,
        plain_sync=type(app).ensure_sync is Flask.ensure_sync and "ensure_sync" not in vars(app),
    )


def app_state(app: flask.Flask) -> AppState | None:
    """The app's state, or None where no TokenManager serves it."""
    state = app.extensions.get(EXTENSION)
    return state if isinstance(state, AppState) else None


def current_flask_app() -> flask.Flask:
    """The app itself, not its proxy (a signal's sender must be the object)."""
    return cast("LocalProxy[flask.Flask]", current_app)._get_current_object()


def current_app_state() -> AppState:
    """The state of the app of the current request (or app context)."""
    app = current_flask_app()
    state = app_state(app)
    if state is None:
        raise RuntimeError(
            f"No TokenManager serves the app {app.name!r}. Call tokens.init_app(app), or make "
            "TokenManager(app), first."
        )
    return state
