"""``TokenManager``: the extension, its hooks on every request, login and logout."""

from __future__ import annotations

import functools
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, TypeVar, cast
from urllib.parse import urlencode

import flask
from flask import current_app, request
from vok_engine import Acl

from vok_token.flask import cli, config, links, origin, refusals, reset, testing
from vok_token.flask.checks import check_first_request
from vok_token.flask.config import PREFIX, Options, TokenConfigError, check_cookie_names, read_config
from vok_token.flask.cookie_header import header_token_methods
from vok_token.flask.cookies import (
    CookieWriter,
    cookie_security,
    expire_tokens,
    name_token_cookies,
    no_root_header,
    token_cookie_names,
)
from vok_token.flask.decorators import exempt, fresh_login_required, is_exempt, login_required
from vok_token.flask.domains import RootDomain
from vok_token.flask.health import Health, check_store_at_start, store_health, url_secrets
from vok_token.flask.logins import (
    AUTH_TIME,
    LOGIN_BEGAN,
    LOGIN_ID,
    LoginEnded,
    RootCookieScope,
    is_login_id,
    logins_of,
    new_login_id,
)
from vok_token.flask.logs import note_plain_http_behind_proxy, note_secure_cookies_over_http
from vok_token.flask.origin import SAFE_METHODS, keep_trusted_forwarded_host, proxy_fix_hops
from vok_token.flask.refusals import refuse_cross_site
from vok_token.flask.registry import Login, Registry
from vok_token.flask.signals import (
    login_confirmed,
    notify,
    request_refused,
    token_refreshed,
    user_logged_in,
    user_logged_out,
)
from vok_token.flask.state import EXTENSION, AppState, current_flask_app, current_state, state_of
from vok_token.flask.templates import user_context
from vok_token.flask.token_cache import parse_token_method
from vok_token.flask.urls import current_path, safe_next
from vok_token.flask.user import (
    READER_CLAIMS,
    CurrentUser,
    RequestState,
    UserLoader,
    current_request,
    fresh_until,
    read_request,
    store_state,
    stored_state,
)
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from flask.typing import ResponseReturnValue
    from werkzeug.sansio.response import Response as BaseResponse
    from werkzeug.test import Client

__all__ = ["TokenManager"]

_R = TypeVar("_R", bound="BaseResponse")

UnauthorizedHandler = Callable[[], "ResponseReturnValue"]

REFRESH_ENDPOINT: Final = "vok_token.refresh"


class TokenManager:
    """The Flask extension. One manager serves any number of applications: each gets its own
    token class, settings and hooks, kept in ``app.extensions["vok_token"]``; the user loader
    and the unauthorized handler are the manager's, for all of them."""

    exempt = staticmethod(exempt)
    login_required = staticmethod(login_required)
    fresh_login_required = staticmethod(fresh_login_required)

    def __init__(self, app: flask.Flask | None = None) -> None:
        self._user_loader: UserLoader | None = None
        self._unauthorized: UnauthorizedHandler | None = None
        self._needs_reauth: UnauthorizedHandler | None = None
        # The app served, while it is the only one: what the manager works with outside a
        # request or app context.
        self._only_app: flask.Flask | None = None
        self._served = 0
        if app is not None:
            self.init_app(app)

    def init_app(self, app: flask.Flask) -> None:
        """Reads the app's ``VOK_TOKEN_`` settings, makes its token class, asks its store once
        (one that does not answer stops it, unless ``VOK_TOKEN_STORE_REQUIRED = False``),
        installs the hooks, ``current_user`` in its templates and the ``flask vok-token``
        commands."""
        if EXTENSION in app.extensions:
            raise RuntimeError(f"the app {app.name!r} already has a TokenManager")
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
        state = AppState(
            self,
            token_class,
            options,
            token_cookie_names(token_class),
            app.name if app_name is None else app_name,
            functools.partial(root_domain.shares, token_class),
            logins,
            Registry(
                logins.revocations,
                options[config.LOGINS_PER_USER],
                options[config.LOGIN_MAX_AGE],
                options[config.IDLE_TIMEOUT],
                token_class.REFRESH_TOKEN_LIFETIME,
            ),
            cookie_secure=secure,
        )
        check_store_at_start(app.name, app.config, options)
        app.extensions[EXTENSION] = state
        # First of the app's before-request functions: the class must not see an untrusted
        # X-Forwarded-Host, whatever runs later.
        app.before_request_funcs.setdefault(None, []).insert(0, self._before_request)
        app.after_request(self._after_request)
        app.context_processor(user_context)
        path = token_class.REFRESH_TOKEN_PATH
        rule = _path_in_app(app, path) if options[config.REFRESH_VIEW] else "/"
        if rule != "/":
            methods = ["GET", "POST", "PUT", "PATCH", "DELETE"]
            app.add_url_rule(rule, REFRESH_ENDPOINT, self._refresh_view, methods=methods)
            state.refresh_url = path
        app.cli.add_command(cli.group)
        self._served += 1
        self._only_app = app if self._served == 1 else None

    # -- the app's state -----------------------------------------------------------------------

    @property
    def token_class(self) -> type[FlaskToken]:
        """The current app's token class: its own subclass of FlaskToken, with its keys."""
        return self._state().token_class

    @property
    def options(self) -> Options:
        """The current app's extension settings: ``options[config.CSRF_PROTECT]`` and so on."""
        return self._state().options

    @property
    def cookie_secure(self) -> bool | None:
        """Whether the current app's cookies are Secure: always (True), never (False), or on
        requests that came over HTTPS (None), as ``VOK_TOKEN_COOKIE_SECURE`` was settled when
        the app started (by default True outside debug and testing mode)."""
        return self._state().cookie_secure

    @property
    def refresh_url(self) -> str | None:
        """The path of the current app's refresh view, where the extension serves one."""
        return self._state().refresh_url

    def health(self) -> Health:
        """Whether the current app's store answers, for a readiness probe (a ``/healthz``
        view): one question to the store, which waits no longer than the store's timeout.
        A store that does not answer gives ``ok=False`` and the error, never an exception;
        an app without a store is ``ok``."""
        app = self._app()
        store = self._state().options[config.STORE]
        return store_health(store, url_secrets(app.config.get(PREFIX + config.STORE.name)))

    def _state(self) -> AppState:
        """The state of the app in whose context this runs; outside one, of the only app
        this manager serves."""
        if flask.has_app_context():
            state = self._state_of(current_flask_app())
            if state is not None:
                return state
        app = self._only_app
        if app is None:
            if self._served == 0:
                raise RuntimeError("this TokenManager serves no app yet: call tokens.init_app(app)")
            raise RuntimeError(
                "this TokenManager serves several apps: use it inside a request or the app "
                "context of the app meant (with app.app_context(): ...)"
            )
        state = self._state_of(app)
        assert state is not None  # init_app put it there
        return state

    def _app(self) -> flask.Flask:
        """The app in whose context this runs; outside one, the only app this manager serves."""
        if flask.has_app_context() and self._state_of(current_flask_app()) is not None:
            return current_flask_app()
        self._state()  # the clear error where this manager serves no app or several
        app = self._only_app
        assert app is not None
        return app

    def _state_of(self, app: flask.Flask) -> AppState | None:
        """The state of an app this manager serves, else None."""
        state = state_of(app)
        return state if state is not None and state.manager is self else None

    # -- callbacks ---------------------------------------------------------------------------

    def user_loader(self, callback: UserLoader) -> UserLoader:
        """``callback(user_id, token_info)`` gives ``(acl, profile)`` for a refreshed access
        token (None for either: no rights, an empty profile), or None to refuse the refresh (a
        revoked session). With ``VOK_TOKEN_CHECK_EVERY_REQUEST`` it is asked on every request.
        One loader serves every app of the manager."""
        self._user_loader = callback
        return callback

    def unauthorized_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """``callback()`` answers a request that ``login_required`` turns away."""
        self._unauthorized = callback
        return callback

    def needs_reauth_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """``callback()`` answers a logged-in request that ``login_required(fresh=True)``
        turns away because the login is not fresh (as Flask-Login's ``needs_refresh_handler``)."""
        self._needs_reauth = callback
        return callback

    def unauthorized(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a request that needs a login it does not have: the unauthorized
        handler's; else a redirect to the login view for a browser's page request (not with
        ``api=True``), with ``next_path`` (default: this request's) as its ``next``; else 401,
        in JSON with ``api=True`` or where the request wants JSON (``refusals.wants_json``)."""
        notify(request_refused, reason="unauthenticated")
        if self._unauthorized is not None:
            return cast("ResponseReturnValue", current_app.ensure_sync(self._unauthorized)())
        if not api and self.options[config.LOGIN_VIEW] and _wants_html():
            return flask.redirect(self.login_url(next_path or current_path()), 303)
        raise refusals.unauthorized(api)

    def needs_reauth(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a logged-in request whose login is not fresh, where the view needs a
        fresh one (as Flask-Login's ``needs_refresh``): the needs-reauth handler's; else a
        redirect to ``VOK_TOKEN_REAUTH_VIEW`` for a browser's page request (not with
        ``api=True``), with ``next_path`` (default: this request's) as its ``next``; else 401,
        in JSON with ``api=True`` or where the request wants JSON (``refusals.wants_json``).
        Without a reauthentication view it is 401, as Flask-Login answers without a refresh
        view: a login view would log the user in anew, or send a logged-in user on to ``next``."""
        notify(request_refused, reason="stale")
        if self._needs_reauth is not None:
            return cast("ResponseReturnValue", current_app.ensure_sync(self._needs_reauth)())
        if not api and self.options[config.REAUTH_VIEW] and _wants_html():
            return flask.redirect(self.reauth_url(next_path or current_path()), 303)
        raise refusals.stale(api)

    def login_url(self, next_path: str | None = None) -> str:
        """The login view's URL, with a ``next`` that stays on this site."""
        view = self.options[config.LOGIN_VIEW]
        if view is None:
            raise RuntimeError(f"set {PREFIX}LOGIN_VIEW to the login view's endpoint or path")
        return _view_url(view, next_path)

    def reauth_url(self, next_path: str | None = None) -> str:
        """The URL of the view where a logged-in user gives their password again
        (``VOK_TOKEN_REAUTH_VIEW``), with a ``next`` that stays on this site."""
        view = self.options[config.REAUTH_VIEW]
        if view is None:
            raise RuntimeError(
                f"set {PREFIX}REAUTH_VIEW to the endpoint or path of the view where the user "
                "gives their password again"
            )
        return _view_url(view, next_path)

    # -- the request -------------------------------------------------------------------------

    def user(self) -> CurrentUser:
        """The current request's user (what ``current_user`` stands for), read from its
        cookies on first use."""
        return self._request_state().user

    def _request_state(self, refresh: bool | None = None) -> RequestState:
        """What the extension knows about the current request, read on first use."""
        return read_request(self._state(), refresh)

    def _cookie_writer(self, response: BaseResponse, state: AppState | None = None) -> BaseResponse:
        state = state or self._state()
        secure = state.cookie_secure
        writer = CookieWriter(
            response,
            state.httponly,
            request.is_secure if secure is None else secure,
            state.options[config.COOKIE_SAMESITE],
            state.shares_domain,
        )
        return cast("BaseResponse", writer)

    def _before_request(self) -> None:
        app, state = current_flask_app(), current_state()
        if not state.checked:
            check_first_request(app, state)
        req = current_request()
        environ = req.environ
        forwarded_host = environ.get("HTTP_X_FORWARDED_HOST")
        if forwarded_host is not None:
            hops = state.options[config.TRUST_FORWARDED_HOST] or proxy_fix_hops(app.wsgi_app)
            keep_trusted_forwarded_host(environ, hops)
        if not req.is_secure:
            if "HTTP_X_FORWARDED_PROTO" in environ:
                note_plain_http_behind_proxy(environ)
            elif state.cookie_secure:
                note_secure_cookies_over_http(environ)
        if (
            state.options[config.CSRF_PROTECT]
            and req.method not in SAFE_METHODS
            and not origin.same_origin_or_trusted(environ, state.options[config.TRUSTED_ORIGINS])
            and not is_exempt(app, req)
        ):
            raise refuse_cross_site(environ, forwarded_host)

    def same_origin_or_trusted(self) -> bool:
        """Whether the current request may change state: not sent cross-site by a browser's
        page, or sent from one of ``VOK_TOKEN_TRUSTED_ORIGINS``. Requests with unsafe methods
        that fail it are refused with 403 before their view runs (unless it is ``exempt``)."""
        return origin.same_origin_or_trusted(current_request().environ, self.options[config.TRUSTED_ORIGINS])

    def _after_request(self, response: flask.Response) -> flask.Response:
        state = stored_state()
        if state is None:
            return response
        # The answer depends on the cookies: shared caches must not hand it to another browser.
        response.vary.add("Cookie")
        if state.written:
            return response
        if state.refresh:
            app_state, user = current_state(), state.user
            app_state.token_class.set_access_token(
                self._cookie_writer(response, app_state), user.id, user.acl, user.profile, user.token_info
            )
            notify(token_refreshed, user=user)
        elif state.revoked:
            app_state = current_state()
            expire_tokens(
                app_state.token_class,
                self._cookie_writer(response, app_state),
                app_header=app_state.options[config.HEADER_COOKIES],
            )
        return response

    def _refresh_view(self) -> ResponseReturnValue:
        """A new access token from the refresh token, whose cookie may go to this path only;
        then a 307 redirect to ``next`` (method and body kept), or 204 without one."""
        next_path = request.args.get("next")
        target = safe_next(next_path) if next_path is not None else None
        if not self._request_state(refresh=True).user.is_authenticated:
            return self.unauthorized(next_path=target)
        if target is None:
            return "", 204
        return flask.redirect(target, 307)

    # -- login and logout --------------------------------------------------------------------

    def login(
        self,
        response: _R,
        user_id: str,
        acl: Acl | None = None,
        profile: dict[str, Any] | None = None,
        token_info: dict[str, Any] | None = None,
        apps: list[str] | None = None,
        *,
        login_id: str | None = None,
        fresh: bool | None = None,
    ) -> _R:
        """Logs ``user_id`` in on ``response``: access and refresh tokens, root and app headers
        (not with ``VOK_TOKEN_HEADER_COOKIES = False``), and the marker of the browser's
        current login. No ``acl``: no rights; no ``profile``: an empty one.

        ``apps`` makes the root header's menu; without it, a root header the browser holds is
        switched to logged in with its menu kept (else one with an empty menu is written).
        ``login_id`` continues a login the user made elsewhere under the root domain (a
        handoff from the portal: ``current_login_id()`` there); by default a new login
        begins, and the tokens of every earlier login in this browser stop counting. A login
        recorded as logged out, or missing from the user's logins (``tokens.logins``), is
        not continued: ``LoginEnded`` (a ``ValueError``), or ``StoreError`` when the store
        does not answer. A continued login keeps the start of the listed one; without a
        list (no store, ``VOK_TOKEN_LOGINS_PER_USER = 0``) it starts now.
        ``fresh`` says the user has just given their password (by default, for a new login
        but not for a continued one): the login is fresh for ``VOK_TOKEN_FRESH_LIFETIME``.
        """
        user = self._write_login(response, user_id, acl, profile, token_info, apps, login_id, fresh)
        notify(user_logged_in, user=user)
        return response

    def _write_login(
        self,
        response: BaseResponse,
        user_id: str,
        acl: Acl | None,
        profile: dict[str, Any] | None,
        token_info: dict[str, Any] | None,
        apps: list[str] | None,
        login_id: str | None,
        fresh: bool | None,
    ) -> CurrentUser:
        """The cookies of a login on ``response``, as ``login`` describes them; the user logged in."""
        if not isinstance(user_id, str) or not user_id:
            raise ValueError("user_id must be a non-empty string")
        if login_id is not None and not is_login_id(login_id):
            raise ValueError("login_id must be a login id, as current_login_id() gives one")
        acl = Acl([]) if acl is None else acl
        profile = {} if profile is None else profile
        state = self._state()
        now = int(time.time())
        continued = login_id is not None
        if login_id is None:
            login_id = new_login_id()
        else:
            state.logins.check_continued(login_id)
        req = current_request()
        began = state.registry.record_login(
            user_id,
            login_id,
            continued,
            state.app_name,
            req.headers.get("User-Agent", ""),
            req.remote_addr or "",
        )
        # Its record lives as long as the tokens issued now: a handed-over login extends it.
        state.logins.begin(login_id)
        cls = state.token_class
        scope = RootCookieScope(self._cookie_writer(response, state), cls.ROOT_HEADER_TOKEN_NAME)
        writer = cast("BaseResponse", scope)
        info = dict(token_info or {})
        info[LOGIN_ID] = login_id
        info[LOGIN_BEGAN] = began
        info.pop(AUTH_TIME, None)
        if fresh or (fresh is None and not continued):
            info[AUTH_TIME] = now
        cls.set_access_token(writer, user_id, acl, profile, info)
        cls.set_refresh_token(writer, user_id, info)
        if state.options[config.HEADER_COOKIES]:
            root = cls.get_root_header_token() if apps is None else None
            if isinstance(root, dict) and root:
                cls.active_root_header_token(writer)
            else:
                cls.set_root_header_token(writer, {"apps": list(apps or [])})
            # The class takes "search" and "status" out of the dict it is given.
            app_info: dict[str, Any] = state.options[config.APP_INFO]
            cls.set_app_header_token(writer, state.app_name, dict(app_info), profile)
        state.logins.write_marker(scope, info[LOGIN_ID])
        user = CurrentUser(user_id, acl, profile, info, fresh_until=fresh_until(state, info))
        self._mark_written(user)
        return user

    def logout(self, response: _R) -> _R:
        """Logs out everywhere: the store records the logout, the shared root header says
        logged out (whatever root header the browser sent), this site's tokens and the
        marker of the current login go. With ``VOK_TOKEN_HEADER_COOKIES = False``: the store
        records the logout, this site's tokens and the marker go."""
        state = self._state()
        user = read_request(state, refresh=False).user
        scope = RootCookieScope(
            self._cookie_writer(response, state), state.token_class.ROOT_HEADER_TOKEN_NAME
        )
        writer = cast("BaseResponse", scope)
        if state.options[config.HEADER_COOKIES]:
            state.token_class.remove_all_tokens(writer)
        else:
            expire_tokens(state.token_class, writer, app_header=False)
        state.logins.end(scope)
        self._mark_written(CurrentUser())
        notify(user_logged_out, user=user)
        return response

    # -- the logins of a user (vok_token.flask.registry) ----------------------------------------

    def logins(self, user_id: str) -> list[Login]:
        """The logins of ``user_id`` that have not ended, newest first (by when they began),
        as the app's store lists them.

        Records that cannot be read, and logins that ended (logged out, past
        ``VOK_TOKEN_LOGIN_MAX_AGE`` or ``VOK_TOKEN_IDLE_TIMEOUT``), are left out and removed
        from the store. Raises ``StoreError`` when the store does not answer, and
        RuntimeError without a store or with ``VOK_TOKEN_LOGINS_PER_USER = 0``.
        """
        return self._state().registry.logins(_user_id(user_id))

    def end_login(self, login_id: str) -> None:
        """Ends the login ``login_id`` at every app, worker and host, as a logout would: a
        copy of its access token is refused at its next request, of its refresh token at its
        next renewal. Raises ``StoreError`` when the store did not record it, ValueError for
        a string that is not a login id, and RuntimeError without a store."""
        if not is_login_id(login_id):
            raise ValueError("login_id must be a login id, as Login.id or current_login_id() gives one")
        self._state().registry.end_login(login_id)

    def end_logins(self, user_id: str, keep: str | None = None) -> int:
        """Ends every login of ``user_id`` but ``keep`` (the current one, say:
        ``current_login_id()``), as ``end_login`` does; gives the number ended. Raises
        ``StoreError`` when the store did not record them all, and RuntimeError without a
        store or with ``VOK_TOKEN_LOGINS_PER_USER = 0``."""
        if keep is not None and not is_login_id(keep):
            raise ValueError("keep must be a login id, as Login.id or current_login_id() gives one")
        return self._state().registry.end_logins(_user_id(user_id), keep)

    def confirm_login(self, response: _R) -> _R:
        """Makes the current login fresh again, once the user has given their password again
        (as Flask-Login's ``confirm_login``): new access and refresh tokens of the same login
        on ``response``, with the rights, profile and ``token_info`` the current user has.

        It writes them as ``login(..., login_id=..., fresh=True)`` continues a login, and
        sends ``login_confirmed`` (not ``user_logged_in``); ``current_user`` is fresh for the
        rest of the request. A record of it that the user's list lost is written again, as at
        a renewal. Without a logged-in user it raises RuntimeError; a login recorded as logged
        out or idle meanwhile is ``LoginEnded``, a store that does not answer ``StoreError``.
        """
        user = self.user()
        if not user.is_authenticated:
            raise RuntimeError(
                "confirm_login needs a logged-in user, and the request has none. Log the user "
                "in with tokens.login instead."
            )
        info = {key: value for key, value in user.token_info.items() if key not in READER_CLAIMS}
        state = self._state()
        # The request's own login, admitted: a record the list lost is written again from its
        # tokens, as at a renewal, rather than taken for a login that ended.
        if not state.registry.renew(
            user.id, info[LOGIN_ID], info[LOGIN_BEGAN], state.app_name, current_request().remote_addr or ""
        ):
            raise LoginEnded("the login was idle longer than VOK_TOKEN_IDLE_TIMEOUT: log in again")
        confirmed = self._write_login(
            response, user.id, user.acl, user.profile, info, None, info[LOGIN_ID], fresh=True
        )
        notify(login_confirmed, user=confirmed)
        return response

    def current_login_id(self) -> str | None:
        """The id of the browser's current login, as the marker cookie names it (unsigned:
        compare it with a signed value, such as the ``login_id`` of a token's ``token_info``),
        or None. An app without header cookies has no marker: there it is the login of the
        logged-in user's tokens, or None for a request without one."""
        state = self._state()
        if not state.options[config.HEADER_COOKIES]:
            user = self.user()
            login_id: str | None = user.token_info[LOGIN_ID] if user.is_authenticated else None
            return login_id
        return state.logins.marker(current_request())

    def _mark_written(self, user: CurrentUser) -> None:
        if flask.has_request_context():
            store_state(RequestState(current_request(), user, written=True))

    # -- links for mail (vok_token.flask.links) -----------------------------------------------

    def external_url(self, endpoint: str, **values: Any) -> str:
        """The absolute URL of ``endpoint`` for a link in mail (password reset, confirmation),
        as ``url_for(endpoint, **values, _external=True)`` but never under the request's Host.

        The scheme and host come from ``VOK_TOKEN_EXTERNAL_URL`` (``"https://mail.example.org"``,
        a path after it is kept), else from ``SERVER_NAME``, ``PREFERRED_URL_SCHEME`` and
        ``APPLICATION_ROOT``. With neither it raises RuntimeError, except in debug and testing
        mode, where the request's host is used.
        """
        return links.external_url(self._app(), self.options[config.EXTERNAL_URL], endpoint, values)

    # -- password reset (vok_token.flask.reset) ----------------------------------------------

    def password_reset_token(
        self, user_id: str, password_hash: str, token_info: dict[str, Any] | None = None
    ) -> str:
        """A password-reset token (``LOGIN_TOKEN_LIFETIME``) for a link you send the user.

        It carries a fingerprint of the stored hash, an HMAC keyed from the signing key, never
        the hash: the token is signed, not encrypted. Once the password changes, the link is spent.
        """
        return reset.password_reset_token(self.token_class, user_id, password_hash, token_info)

    def check_password_reset_token(
        self, token: str | None, password_hash_of: Callable[[str], str | None]
    ) -> tuple[str, dict[str, Any]] | None:
        """``(user_id, token_info)`` if the token is valid and made for the hash stored now
        (``password_hash_of(user_id)``), else None."""
        return reset.check_password_reset_token(self.token_class, token, password_hash_of)

    # -- tests (vok_token.flask.testing) -----------------------------------------------------

    def login_test_client(
        self,
        client: Client,
        user_id: str,
        acl: Acl | None = None,
        profile: dict[str, Any] | None = None,
        token_info: dict[str, Any] | None = None,
        apps: list[str] | None = None,
        *,
        base_url: str | None = None,
        fresh: bool = True,
    ) -> None:
        """Gives a test client the cookies of a login as ``user_id``, without a login view,
        for requests to ``base_url`` (None: where the app's test client sends them by default,
        ``http://localhost`` unless ``SERVER_NAME`` says otherwise).

        The user loader gives ``acl`` and ``profile`` for ``user_id`` and ``token_info`` (what
        your login puts there, a session number say) unless they are given; a user it refuses
        is a ValueError. ``fresh=False`` gives a login that is not fresh
        (``current_user.is_fresh``), as after a handoff or ``VOK_TOKEN_FRESH_LIFETIME``.
        """
        testing.login_test_client(self, client, user_id, acl, profile, token_info, apps, base_url, fresh)


def _path_in_app(app: flask.Flask, path: str) -> str:
    """The URL rule inside ``app`` for ``path`` as the browser sees it (a cookie's path), the
    app being mounted at ``APPLICATION_ROOT``."""
    root = str(app.config.get("APPLICATION_ROOT") or "/").rstrip("/")
    if path != root and not path.startswith(f"{root}/"):
        raise TokenConfigError(
            f"{PREFIX}REFRESH_TOKEN_PATH {path!r} is outside APPLICATION_ROOT {root!r}, where "
            "the app is mounted: the browser would send the refresh token to none of its pages "
            f"(or set {PREFIX}REFRESH_VIEW = False where another app serves that path)"
        )
    return path.removeprefix(root) or "/"


def _view_url(view: str, next_path: str | None) -> str:
    """The URL of a view named by its endpoint or path, with a ``next`` that stays on this site."""
    if view.startswith("/"):
        if next_path is None:
            return view
        return f"{view}{'&' if '?' in view else '?'}{urlencode({'next': safe_next(next_path)})}"
    if next_path is None:
        return flask.url_for(view)
    return flask.url_for(view, next=safe_next(next_path))


def _user_id(user_id: str) -> str:
    if not isinstance(user_id, str) or not user_id:
        raise ValueError("user_id must be a non-empty string")
    return user_id


def _wants_html() -> bool:
    return refusals.prefers_html()
