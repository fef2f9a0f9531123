"""``TokenManager``: the extension, the hooks it installs on every request, and its API."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, TypeVar

import flask
from flask import request
from vok_engine import Acl

from vok_token.flask import cli, config, cross_site, decorators, login_flow, mail_links, reset, testing
from vok_token.flask.config import Options, TokenConfigError
from vok_token.flask.cookies import (
    expire_tokens,
)
from vok_token.flask.cross_site import SAFE_METHODS
from vok_token.flask.decorators import exempt, fresh_login_required, is_exempt, login_required
from vok_token.flask.first_request import check_first_request
from vok_token.flask.health import Health, check_store_at_start, store_health, url_secrets
from vok_token.flask.logging import note_plain_http_behind_proxy, note_secure_cookies_over_http
from vok_token.flask.login_flow import cookie_writer
from vok_token.flask.names import EXTENSION, PREFIX
from vok_token.flask.proxy import keep_trusted_forwarded_host, proxy_fix_hops
from vok_token.flask.refusals import refuse_cross_site
from vok_token.flask.registry import Login
from vok_token.flask.signals import notify, token_refreshed
from vok_token.flask.state import (
    AppState,
    Callbacks,
    UnauthorizedHandler,
    UserLoader,
    app_state,
    current_app_state,
    current_flask_app,
    new_app_state,
)
from vok_token.flask.urls import safe_next
from vok_token.flask.user import (
    CurrentUser,
    RequestLogin,
    current_request,
    known_login,
    request_login,
    user_context,
)
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from flask.typing import ResponseReturnValue
    from werkzeug.sansio.response import Response as BaseResponse
    from werkzeug.test import Client

__all__ = ["TokenManager"]

_R = TypeVar("_R", bound="BaseResponse")

REFRESH_ENDPOINT: Final = "vok_token.refresh"


class TokenManager:
    """The Flask extension. One manager serves any number of applications: each gets its own
    token class, settings and hooks, kept in ``app.extensions["vok_token"]``; the user loader
    and the unauthorized handler are the manager's, for all of them."""

    exempt = staticmethod(exempt)
    login_required = staticmethod(login_required)
    fresh_login_required = staticmethod(fresh_login_required)

    def __init__(self, app: flask.Flask | None = None) -> None:
        # Shared with the state of every app served: a callback registered later holds there too.
        self._callbacks = Callbacks()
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
        state = new_app_state(app, self, self._callbacks)
        check_store_at_start(app.name, app.config, state.options)
        app.extensions[EXTENSION] = state
        # First of the app's before-request functions: the class must not see an untrusted
        # X-Forwarded-Host, whatever runs later.
        app.before_request_funcs.setdefault(None, []).insert(0, self._before_request)
        app.after_request(self._after_request)
        app.context_processor(user_context)
        path = state.token_class.REFRESH_TOKEN_PATH
        rule = _path_in_app(app, path) if state.options[config.REFRESH_VIEW] else "/"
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
        return self._app_state().token_class

    @property
    def options(self) -> Options:
        """The current app's extension settings: ``options[config.CSRF_PROTECT]`` and so on."""
        return self._app_state().options

    @property
    def cookie_secure(self) -> bool | None:
        """Whether the current app's cookies are Secure: always (True), never (False), or on
        requests that came over HTTPS (None), as ``VOK_TOKEN_COOKIE_SECURE`` was settled when
        the app started (by default True outside debug and testing mode)."""
        return self._app_state().cookie_secure

    @property
    def refresh_url(self) -> str | None:
        """The path of the current app's refresh view, where the extension serves one."""
        return self._app_state().refresh_url

    def health(self) -> Health:
        """Whether the current app's store answers, for a readiness probe (a ``/healthz``
        view): one question to the store, which waits no longer than the store's timeout.
        A store that does not answer gives ``ok=False`` and the error, never an exception;
        an app without a store is ``ok``."""
        app = self._app()
        store = self._app_state().options[config.STORE]
        return store_health(store, url_secrets(app.config.get(PREFIX + config.STORE.name)))

    def _app_state(self) -> AppState:
        """The state of the app in whose context this runs; outside one, of the only app
        this manager serves."""
        if flask.has_app_context():
            state = self._app_state_of(current_flask_app())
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
        state = self._app_state_of(app)
        assert state is not None  # init_app put it there
        return state

    def _app(self) -> flask.Flask:
        """The app in whose context this runs; outside one, the only app this manager serves."""
        if flask.has_app_context() and self._app_state_of(current_flask_app()) is not None:
            return current_flask_app()
        self._app_state()  # the clear error where this manager serves no app or several
        app = self._only_app
        assert app is not None
        return app

    def _app_state_of(self, app: flask.Flask) -> AppState | None:
        """The state of an app this manager serves, else None."""
        state = app_state(app)
        return state if state is not None and state.manager is self else None

    # -- callbacks ---------------------------------------------------------------------------

    def user_loader(self, callback: UserLoader) -> UserLoader:
        """``callback(user_id, token_info)`` gives ``(acl, profile)`` for a refreshed access
        token (None for either: no rights, an empty profile), or None to refuse the refresh (a
        revoked session). With ``VOK_TOKEN_CHECK_EVERY_REQUEST`` it is asked on every request.
        One loader serves every app of the manager."""
        self._callbacks.user_loader = callback
        return callback

    def unauthorized_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """``callback()`` answers a request that ``login_required`` turns away."""
        self._callbacks.unauthorized = callback
        return callback

    def needs_reauth_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """``callback()`` answers a logged-in request that ``login_required(fresh=True)``
        turns away because the login is not fresh (as Flask-Login's ``needs_refresh_handler``)."""
        self._callbacks.needs_reauth = callback
        return callback

    def unauthorized(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a request that needs a login it does not have: the unauthorized
        handler's; else a redirect to the login view for a browser's page request (not with
        ``api=True``), with ``next_path`` (default: this request's) as its ``next``; else 401,
        in JSON with ``api=True`` or where the request wants JSON (``refusals.wants_json``)."""
        return decorators.unauthorized(self._app_state(), api, next_path)

    def needs_reauth(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a logged-in request whose login is not fresh, where the view needs a
        fresh one (as Flask-Login's ``needs_refresh``): the needs-reauth handler's; else a
        redirect to ``VOK_TOKEN_REAUTH_VIEW`` for a browser's page request (not with
        ``api=True``), with ``next_path`` (default: this request's) as its ``next``; else 401,
        in JSON with ``api=True`` or where the request wants JSON (``refusals.wants_json``).
        Without a reauthentication view it is 401, as Flask-Login answers without a refresh
        view: a login view would log the user in anew, or send a logged-in user on to ``next``."""
        return decorators.needs_reauth(self._app_state(), api, next_path)

    def login_url(self, next_path: str | None = None) -> str:
        """The login view's URL, with a ``next`` that stays on this site."""
        return decorators.login_url(self._app_state(), next_path)

    def reauth_url(self, next_path: str | None = None) -> str:
        """The URL of the view where a logged-in user gives their password again
        (``VOK_TOKEN_REAUTH_VIEW``), with a ``next`` that stays on this site."""
        return decorators.reauth_url(self._app_state(), next_path)

    # -- the request -------------------------------------------------------------------------

    def user(self) -> CurrentUser:
        """The current request's user (what ``current_user`` stands for), read from its
        cookies on first use."""
        return self._request_login().user

    def _request_login(self, refresh: bool | None = None) -> RequestLogin:
        """What the extension knows about the current request's login, read on first use."""
        return request_login(self._app_state(), refresh)

    def _before_request(self) -> None:
        app = current_flask_app()
        state: AppState = app.extensions[EXTENSION]  # init_app put it there, with this hook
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
            req.method not in SAFE_METHODS
            and state.options[config.CSRF_PROTECT]
            and not cross_site.same_origin_or_trusted(environ, state.options[config.TRUSTED_ORIGINS])
            and not is_exempt(app, req)
        ):
            raise refuse_cross_site(environ, forwarded_host)

    def same_origin_or_trusted(self) -> bool:
        """Whether the current request may change state: not sent cross-site by a browser's
        page, or sent from one of ``VOK_TOKEN_TRUSTED_ORIGINS``. Requests with unsafe methods
        that fail it are refused with 403 before their view runs (unless it is ``exempt``)."""
        return cross_site.same_origin_or_trusted(
            current_request().environ, self.options[config.TRUSTED_ORIGINS]
        )

    def _after_request(self, response: flask.Response) -> flask.Response:
        login = known_login()
        if login is None:
            return response
        # The answer depends on the cookies: shared caches must not hand it to another browser.
        vary_on_cookie(response)
        if login.written:
            return response
        if login.refresh:
            state, user = current_app_state(), login.user
            state.token_class.set_access_token(
                cookie_writer(state, response), user.id, user.acl, user.profile, user.token_info
            )
            notify(token_refreshed, user=user)
        elif login.revoked:
            state = current_app_state()
            expire_tokens(
                state.token_class,
                cookie_writer(state, response),
                app_header=state.options[config.HEADER_COOKIES],
            )
        return response

    def _refresh_view(self) -> ResponseReturnValue:
        """A new access token from the refresh token, whose cookie may go to this path only;
        then a 307 redirect to ``next`` (method and body kept), or 204 without one."""
        next_path = request.args.get("next")
        target = safe_next(next_path) if next_path is not None else None
        if not self._request_login(refresh=True).user.is_authenticated:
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
        return login_flow.login(
            self._app_state(), response, user_id, acl, profile, token_info, apps, login_id, fresh
        )

    def logout(self, response: _R) -> _R:
        """Logs out everywhere: the store records the logout, the shared root header says
        logged out (whatever root header the browser sent), this site's tokens and the
        marker of the current login go. With ``VOK_TOKEN_HEADER_COOKIES = False``: the store
        records the logout, this site's tokens and the marker go."""
        return login_flow.logout(self._app_state(), response)

    # -- the logins of a user (vok_token.flask.registry) ----------------------------------------

    def logins(self, user_id: str) -> list[Login]:
        """The logins of ``user_id`` that have not ended, newest first (by when they began),
        as the app's store lists them.

        Records that cannot be read, and logins that ended (logged out, past
        ``VOK_TOKEN_LOGIN_MAX_AGE`` or ``VOK_TOKEN_IDLE_TIMEOUT``), are left out and removed
        from the store. Raises ``StoreError`` when the store does not answer, and
        RuntimeError without a store or with ``VOK_TOKEN_LOGINS_PER_USER = 0``.
        """
        return login_flow.logins(self._app_state(), user_id)

    def end_login(self, login_id: str) -> None:
        """Ends the login ``login_id`` at every app, worker and host, as a logout would: a
        copy of its access token is refused at its next request, of its refresh token at its
        next renewal. Raises ``StoreError`` when the store did not record it, ValueError for
        a string that is not a login id, and RuntimeError without a store."""
        login_flow.end_login(self._app_state(), login_id)

    def end_logins(self, user_id: str, keep: str | None = None) -> int:
        """Ends every login of ``user_id`` but ``keep`` (the current one, say:
        ``current_login_id()``), as ``end_login`` does; gives the number ended. Raises
        ``StoreError`` when the store did not record them all, and RuntimeError without a
        store or with ``VOK_TOKEN_LOGINS_PER_USER = 0``."""
        return login_flow.end_logins(self._app_state(), user_id, keep)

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
        return login_flow.confirm_login(self._app_state(), response)

    def current_login_id(self) -> str | None:
        """The id of the browser's current login, as the marker cookie names it (unsigned:
        compare it with a signed value, such as the ``login_id`` of a token's ``token_info``),
        or None. An app without header cookies has no marker: there it is the login of the
        logged-in user's tokens, or None for a request without one."""
        return login_flow.current_login_id(self._app_state())

    # -- links for mail (vok_token.flask.mail_links) -----------------------------------------------

    def external_url(self, endpoint: str, **values: Any) -> str:
        """The absolute URL of ``endpoint`` for a link in mail (password reset, confirmation),
        as ``url_for(endpoint, **values, _external=True)`` but never under the request's Host.

        The scheme and host come from ``VOK_TOKEN_EXTERNAL_URL`` (``"https://mail.example.org"``,
        a path after it is kept), else from ``SERVER_NAME``, ``PREFERRED_URL_SCHEME`` and
        ``APPLICATION_ROOT``. With neither it raises RuntimeError, except in debug and testing
        mode, where the request's host is used.
        """
        return mail_links.external_url(self._app(), self.options[config.EXTERNAL_URL], endpoint, values)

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
        testing.login_test_client(
            self._callbacks, client, user_id, acl, profile, token_info, apps, base_url, fresh
        )


def vary_on_cookie(response: flask.Response) -> None:
    """``response.vary.add("Cookie")``, without reading a Vary header that is not there."""
    headers = response.headers
    if "Vary" in headers:
        response.vary.add("Cookie")
    else:
        headers["Vary"] = "Cookie"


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
