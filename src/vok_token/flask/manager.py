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
    """The Flask extension: login state in cookies, for one application or many.

    Each application gets its own token class, settings and hooks. They are kept in
    ``app.extensions["vok_token"]``. The user loader and the unauthorized handler belong to
    the manager, and serve all of its applications.

    :param app: An application to serve at once, as :meth:`init_app` does. Leave it out in
        an application factory, and call :meth:`init_app` there.
    """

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
        """Serves ``app``: reads its settings, makes its token class and installs the hooks.

        The settings are the ``VOK_TOKEN_`` keys of ``app.config``. The store is asked once. A
        store that does not answer stops the app, unless ``VOK_TOKEN_STORE_REQUIRED = False``.
        The app also gets ``current_user`` in its templates and the ``flask vok-token``
        commands.

        :param app: The application to serve.
        :raises TokenConfigError: A setting is missing or wrong, or the store does not answer.
        :raises RuntimeError: The application has a ``TokenManager`` already.
        """
        if EXTENSION in app.extensions:
            raise RuntimeError(
                f"The app {app.name!r} has a TokenManager already. Call init_app once for each app."
            )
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
        """Whether the current app's cookies are Secure, as settled when the app started.

        True: always. False: never. None: on requests that came over HTTPS. It comes from
        ``VOK_TOKEN_COOKIE_SECURE``, by default True outside debug and testing mode.
        """
        return self._app_state().cookie_secure

    @property
    def refresh_url(self) -> str | None:
        """The path of the current app's refresh view, where the extension serves one."""
        return self._app_state().refresh_url

    def health(self) -> Health:
        """Asks the current app's store once, for a readiness probe such as a ``/healthz`` view.

        The question waits no longer than the store's timeout. A store that does not answer
        gives ``ok=False`` and the error, never an exception. An app without a store is ``ok``.

        :returns: What the store answered.
        """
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
                raise RuntimeError("This TokenManager serves no app yet. Call tokens.init_app(app) first.")
            raise RuntimeError(
                "This TokenManager serves several apps, and this code runs outside all of them. Use "
                "it inside a request, or inside the app context of the app meant (with "
                "app.app_context(): ...)."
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
        """Registers the callback that gives a user's rights and profile.

        It is called as ``callback(user_id, token_info)`` when an access token is renewed
        from the refresh token. With ``VOK_TOKEN_CHECK_EVERY_REQUEST`` it is called on every
        request. It returns ``(acl, profile)``; None for either means no rights or an empty
        profile. It returns None to refuse the user, as for a revoked session. One loader
        serves every app of the manager.

        :param callback: The user loader.
        :returns: ``callback``, so that this works as a decorator.
        """
        self._callbacks.user_loader = callback
        return callback

    def unauthorized_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """Registers the callback that answers a request ``login_required`` turns away.

        It is called without arguments, and what it returns is the response.

        :param callback: The handler.
        :returns: ``callback``, so that this works as a decorator.
        """
        self._callbacks.unauthorized = callback
        return callback

    def needs_reauth_handler(self, callback: UnauthorizedHandler) -> UnauthorizedHandler:
        """Registers the callback that answers a request whose login is not fresh enough.

        ``login_required(fresh=True)`` turns such a request away. The callback is called
        without arguments, and what it returns is the response. It is Flask-Login's
        ``needs_refresh_handler``.

        :param callback: The handler.
        :returns: ``callback``, so that this works as a decorator.
        """
        self._callbacks.needs_reauth = callback
        return callback

    def unauthorized(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a request that needs a login it does not have.

        The unauthorized handler answers, where one is registered. Otherwise a browser's page
        request is redirected to the login view. Any other request gets 401, in JSON where it
        wants JSON.

        :param api: Never redirect, and answer 401 in JSON.
        :param next_path: The ``next`` of the redirect; by default this request's path.
        :returns: The response, for the view to return.
        :raises werkzeug.exceptions.Unauthorized: The 401.
        """
        return decorators.unauthorized(self._app_state(), api, next_path)

    def needs_reauth(self, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
        """The answer for a logged-in request whose login is not fresh, where the view needs a fresh one.

        The needs-reauth handler answers, where one is registered. Otherwise a browser's page
        request is redirected to ``VOK_TOKEN_REAUTH_VIEW``. Any other request gets 401, in
        JSON where it wants JSON. Without a reauthentication view every request gets 401, as
        in Flask-Login's ``needs_refresh``.

        :param api: Never redirect, and answer 401 in JSON.
        :param next_path: The ``next`` of the redirect; by default this request's path.
        :returns: The response, for the view to return.
        :raises werkzeug.exceptions.Unauthorized: The 401.
        """
        # No fallback to the login view: it would log the user in anew, or send a logged-in
        # user straight on to next.
        return decorators.needs_reauth(self._app_state(), api, next_path)

    def login_url(self, next_path: str | None = None) -> str:
        """The URL of the login view, ``VOK_TOKEN_LOGIN_VIEW``.

        :param next_path: Where to go after the login. A path that leaves this site is
            replaced by ``/``.
        :raises RuntimeError: ``VOK_TOKEN_LOGIN_VIEW`` is not set.
        """
        return decorators.login_url(self._app_state(), next_path)

    def reauth_url(self, next_path: str | None = None) -> str:
        """The URL of the view where a logged-in user gives their password again.

        That view is ``VOK_TOKEN_REAUTH_VIEW``.

        :param next_path: Where to go afterwards. A path that leaves this site is replaced
            by ``/``.
        :raises RuntimeError: ``VOK_TOKEN_REAUTH_VIEW`` is not set.
        """
        return decorators.reauth_url(self._app_state(), next_path)

    # -- the request -------------------------------------------------------------------------

    def user(self) -> CurrentUser:
        """The current request's user, as ``current_user`` gives it.

        The user is read from the request's cookies on first use.
        """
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
        """Whether the current request may change state.

        It may when no browser sent it from another site's page, or when it came from one of
        ``VOK_TOKEN_TRUSTED_ORIGINS``. A request with an unsafe method that fails this check
        is refused with 403 before its view runs, unless the view is ``exempt``.
        """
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
        """Logs a user in, by writing the cookies of a login on ``response``.

        The cookies are the access and refresh tokens, the root and app headers, and the
        marker of the browser's current login. ``VOK_TOKEN_HEADER_COOKIES = False`` leaves
        the headers out. A new login begins by default. The tokens of every earlier login in
        this browser then stop counting. It sends ``user_logged_in``.

        :param response: The response to write the cookies on, such as a redirect.
        :param user_id: The id of the user.
        :param acl: The user's rights. None gives no rights.
        :param profile: What the app shows of the user, such as a name. None gives an empty
            profile.
        :param token_info: Claims of your own that the tokens carry, such as a session
            number. The user loader gets them back.
        :param apps: The menu of the root header. Without it, the root header the browser
            holds says logged in and keeps its menu. A browser without one gets an empty menu.
        :param login_id: A login to continue instead of beginning one, such as a handoff
            from the portal. Take it from ``current_login_id()`` there. A continued login
            keeps the start its record in :meth:`logins` has. Without that list it starts now.
        :param fresh: Whether the user has just given their password. The default is True
            for a new login and False for a continued one. A fresh login stays fresh for
            ``VOK_TOKEN_FRESH_LIFETIME``.
        :returns: ``response``.
        :raises ValueError: ``user_id`` is empty, or ``login_id`` is not a login id.
        :raises LoginEnded: ``login_id`` was logged out, or is missing from
            :meth:`logins`. It is a ``ValueError`` too.
        :raises StoreError: The store did not answer whether ``login_id`` may continue.
        """
        return login_flow.login(
            self._app_state(), response, user_id, acl, profile, token_info, apps, login_id, fresh
        )

    def logout(self, response: _R) -> _R:
        """Logs the user out everywhere, by recording the logout and expiring the cookies.

        The store records the logout, so that a copy of any of its tokens is refused. This
        site's tokens and the marker of the current login go. The shared root header says
        logged out, whatever root header the browser sent. ``VOK_TOKEN_HEADER_COOKIES =
        False`` leaves the header cookies alone.

        :param response: The response to write the cookies on.
        :returns: ``response``.
        """
        return login_flow.logout(self._app_state(), response)

    # -- the logins of a user (vok_token.flask.registry) ----------------------------------------

    def logins(self, user_id: str) -> list[Login]:
        """The logins of a user that have not ended, newest first, as the app's store lists them.

        A login has ended when it was logged out, or is past ``VOK_TOKEN_LOGIN_MAX_AGE`` or
        ``VOK_TOKEN_IDLE_TIMEOUT``. Such logins, and records that cannot be read, are left out
        and removed from the store.

        :param user_id: The id of the user.
        :raises ValueError: ``user_id`` is empty.
        :raises StoreError: The store did not answer.
        :raises RuntimeError: The app has no store, or ``VOK_TOKEN_LOGINS_PER_USER = 0``.
        """
        return login_flow.logins(self._app_state(), user_id)

    def end_login(self, login_id: str) -> None:
        """Ends one login at every app, worker and host, as a logout would.

        A copy of its access token is refused at its next request. A copy of its refresh
        token is refused at its next renewal.

        :param login_id: The login, as ``Login.id`` or ``current_login_id()`` gives it.
        :raises StoreError: The store did not record the end.
        :raises ValueError: ``login_id`` is not a login id.
        :raises RuntimeError: The app has no store.
        """
        login_flow.end_login(self._app_state(), login_id)

    def end_logins(self, user_id: str, keep: str | None = None) -> int:
        """Ends every login of a user, as :meth:`end_login` does.

        :param user_id: The id of the user.
        :param keep: A login to leave alone, such as the current one from
            ``current_login_id()``.
        :returns: The number of logins ended.
        :raises StoreError: The store did not record them all.
        :raises RuntimeError: The app has no store, or ``VOK_TOKEN_LOGINS_PER_USER = 0``.
        """
        return login_flow.end_logins(self._app_state(), user_id, keep)

    def confirm_login(self, response: _R) -> _R:
        """Makes the current login fresh again, once the user has given their password again.

        It writes new access and refresh tokens of the same login on ``response``, as
        ``login(..., login_id=..., fresh=True)`` would. They carry the current user's rights,
        profile and ``token_info``. It sends ``login_confirmed``, not ``user_logged_in``.
        ``current_user`` is fresh for the rest of the request. Where the user's list of
        logins lost the login, its record is written again. It is Flask-Login's
        ``confirm_login``.

        :param response: The response to write the cookies on.
        :returns: ``response``.
        :raises RuntimeError: The request has no logged-in user.
        :raises LoginEnded: The login was logged out, or left idle too long, meanwhile.
        :raises StoreError: The store did not answer.
        """
        return login_flow.confirm_login(self._app_state(), response)

    def current_login_id(self) -> str | None:
        """The id of the browser's current login, as the marker cookie names it, or None.

        The marker is not signed. Compare it with a signed value, such as the ``login_id`` in
        a token's ``token_info``. An app without header cookies has no marker. There it is
        the login of the logged-in user's tokens, or None for a request without one.
        """
        return login_flow.current_login_id(self._app_state())

    # -- links for mail (vok_token.flask.mail_links) -----------------------------------------------

    def external_url(self, endpoint: str, **values: Any) -> str:
        """The absolute URL of an endpoint, for a link in mail such as a password reset.

        It is ``url_for(endpoint, **values, _external=True)``, but never under the request's
        Host. The scheme and host come from ``VOK_TOKEN_EXTERNAL_URL``, such as
        ``"https://mail.example.org"``; a path after the host is kept. Without it they come
        from ``SERVER_NAME``, ``PREFERRED_URL_SCHEME`` and ``APPLICATION_ROOT``.

        :param endpoint: The endpoint, as for ``url_for``.
        :param values: The endpoint's arguments, as for ``url_for``.
        :raises RuntimeError: Neither is set, outside debug and testing mode. In those
            modes the request's host is used.
        """
        return mail_links.external_url(self._app(), self.options[config.EXTERNAL_URL], endpoint, values)

    # -- password reset (vok_token.flask.reset) ----------------------------------------------

    def password_reset_token(
        self, user_id: str, password_hash: str, token_info: dict[str, Any] | None = None
    ) -> str:
        """A password-reset token, for a link you send the user.

        It is good for ``VOK_TOKEN_LOGIN_TOKEN_LIFETIME``. It carries a fingerprint of the
        stored hash, never the hash: the token is signed, not encrypted. Once the password
        changes, the link is spent.

        :param user_id: The id of the user.
        :param password_hash: The hash of the user's password, as stored now.
        :param token_info: Claims of your own for the token to carry.
        """
        # The fingerprint is an HMAC keyed from the signing key.
        return reset.password_reset_token(self.token_class, user_id, password_hash, token_info)

    def check_password_reset_token(
        self, token: str | None, password_hash_of: Callable[[str], str | None]
    ) -> tuple[str, dict[str, Any]] | None:
        """Checks a password-reset token from a link.

        :param token: The token from the link.
        :param password_hash_of: Gives the hash stored now for a user id, or None.
        :returns: ``(user_id, token_info)`` if the token is valid and made for the hash
            stored now, else None.
        """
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
        """Gives a test client the cookies of a login, without a login view.

        :param client: A test client of an app this manager serves.
        :param user_id: The id of the user.
        :param acl: The user's rights. By default the user loader gives them.
        :param profile: The user's profile. By default the user loader gives it.
        :param token_info: What your login puts in the tokens, such as a session number.
            The user loader gets it.
        :param apps: The menu of the root header, as for :meth:`login`.
        :param base_url: Where the requests go. By default where the app's test client sends
            them: ``http://localhost`` unless ``SERVER_NAME`` says otherwise.
        :param fresh: False gives a login that is not fresh, as after a handoff or
            ``VOK_TOKEN_FRESH_LIFETIME``.
        :raises ValueError: The user loader refuses the user.
        :raises RuntimeError: ``client`` is not a test client of an app this manager serves.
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
            "the app is mounted, so the browser would send the refresh token to none of its pages. "
            f"Set {PREFIX}REFRESH_TOKEN_PATH to a path under {root!r}, or set "
            f"{PREFIX}REFRESH_VIEW = False where another app serves that path."
        )
    return path.removeprefix(root) or "/"
