"""``TokenManager``: the extension, its hooks on every request, login and logout."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, TypeVar, cast
from urllib.parse import urlencode

import flask
from flask import current_app, request
from vok_engine import Acl
from werkzeug.exceptions import Forbidden, Unauthorized

from vok_token.flask import config, origin, reset, testing
from vok_token.flask.config import PREFIX, Options, check_cookie_names, read_config
from vok_token.flask.cookies import CookieWriter, expire_tokens, token_cookie_names
from vok_token.flask.decorators import EXEMPT, exempt, login_required
from vok_token.flask.logins import LOGIN_ID, RootCookieScope, is_login_id, logins_of, new_login_id
from vok_token.flask.origin import SAFE_METHODS, keep_trusted_forwarded_host, proxy_fix_hops
from vok_token.flask.urls import current_path, safe_next
from vok_token.flask.user import (
    EXTENSION,
    CurrentUser,
    RequestState,
    UserLoader,
    current_request,
    read_user,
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
    """The Flask extension: one per application, kept in ``app.extensions["vok_token"]``."""

    token_class: type[FlaskToken]
    options: Options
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
        class_settings, options = read_config(app.config)
        namespace = {
            "__module__": "vok_token.flask",
            "__doc__": f"The token class of the app {app.name!r}.",
            **class_settings,
        }
        token_class = cast("type[FlaskToken]", type("AppToken", (FlaskToken,), namespace))
        check_cookie_names(token_class)
        token_class.keys = options[config.KEYS]
        self.token_class = token_class
        self.options = options
        self._httponly = token_cookie_names(token_class)
        self._logins = logins_of(app, token_class, options)
        app_name = options[config.APP_NAME]
        self._app_name = app.name if app_name is None else app_name
        self.app = app
        app.extensions[EXTENSION] = self
        # First of the app's before-request functions: the class must not see an untrusted
        # X-Forwarded-Host, whatever runs later.
        app.before_request_funcs.setdefault(None, []).insert(0, self._before_request)
        app.after_request(self._after_request)
        path = token_class.REFRESH_TOKEN_PATH
        if options[config.REFRESH_VIEW] and path != "/":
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
        """The answer for a request that needs a login it does not have: the unauthorized
        handler's; else a redirect to the login view for a browser's page request (not with
        ``api=True``), with ``next_path`` (default: this request's) as its ``next``; else 401."""
        if self._unauthorized is not None:
            return cast("ResponseReturnValue", current_app.ensure_sync(self._unauthorized)())
        if not api and self.options[config.LOGIN_VIEW] and _wants_html():
            return flask.redirect(self.login_url(next_path or current_path()), 303)
        raise Unauthorized()

    def login_url(self, next_path: str | None = None) -> str:
        """The login view's URL, with a ``next`` that stays on this site."""
        view = self.options[config.LOGIN_VIEW]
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
        """The current request's user (what ``current_user`` stands for), read from its
        cookies on first use."""
        return self._request_state().user

    def _request_state(self, refresh: bool | None = None) -> RequestState:
        """What the extension knows about the current request, read on first use."""
        state = stored_state()
        if state is None:
            if refresh is None:
                refresh = self.options[config.IMPLICIT_REFRESH]
            state = store_state(read_user(self.token_class, refresh, self._user_loader, self._logins))
        return state

    def _cookie_writer(self, response: BaseResponse) -> BaseResponse:
        secure = self.options[config.COOKIE_SECURE]
        writer = CookieWriter(
            response,
            self._httponly,
            request.is_secure if secure is None else secure,
            self.options[config.COOKIE_SAMESITE],
        )
        return cast("BaseResponse", writer)

    def _before_request(self) -> None:
        req = current_request()
        if "HTTP_X_FORWARDED_HOST" in req.environ:
            hops = self.options[config.TRUST_FORWARDED_HOST] or proxy_fix_hops(self._app().wsgi_app)
            keep_trusted_forwarded_host(req.environ, hops)
        if (
            self.options[config.CSRF_PROTECT]
            and req.method not in SAFE_METHODS
            and not self.same_origin_or_trusted()
        ):
            view = self._app().view_functions.get(req.endpoint) if req.endpoint else None
            if not getattr(view, EXEMPT, False):
                raise Forbidden("Cross-site request refused.")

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
            user = state.user
            self.token_class.set_access_token(
                self._cookie_writer(response), user.id, user.acl, user.profile, user.token_info
            )
        elif state.revoked:
            expire_tokens(self.token_class, self._cookie_writer(response))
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
        acl: Acl,
        profile: dict[str, Any],
        token_info: dict[str, Any] | None = None,
        apps: list[str] | None = None,
        *,
        login_id: str | None = None,
    ) -> _R:
        """Logs ``user_id`` in on ``response``: access and refresh tokens, root and app headers,
        and the marker of the browser's current login.

        ``apps`` makes the root header's menu; without it, a root header the browser holds is
        switched to logged in with its menu kept (else one with an empty menu is written).
        ``login_id`` continues a login the user made elsewhere under the root domain (a
        handoff from the portal: ``current_login_id()`` there); by default a new login
        begins, and the tokens of every earlier login in this browser stop counting.
        """
        if not isinstance(user_id, str) or not user_id:
            raise ValueError("user_id must be a non-empty string")
        if login_id is not None and not is_login_id(login_id):
            raise ValueError("login_id must be a login id, as current_login_id() gives one")
        cls = self.token_class
        scope = RootCookieScope(self._cookie_writer(response), cls.ROOT_HEADER_TOKEN_NAME)
        writer = cast("BaseResponse", scope)
        info = dict(token_info or {})
        info[LOGIN_ID] = login_id or new_login_id()
        cls.set_access_token(writer, user_id, acl, profile, info)
        cls.set_refresh_token(writer, user_id, info)
        root = cls.get_root_header_token() if apps is None else None
        if isinstance(root, dict) and root:
            cls.active_root_header_token(writer)
        else:
            cls.set_root_header_token(writer, {"apps": list(apps or [])})
        # The class takes "search" and "status" out of the dict it is given.
        app_info: dict[str, Any] = self.options[config.APP_INFO]
        cls.set_app_header_token(writer, self._app_name, dict(app_info), profile)
        self._logins.write_marker(scope, info[LOGIN_ID])
        self._mark_written(CurrentUser(user_id, acl, profile, info))
        return response

    def logout(self, response: _R) -> _R:
        """Logs out everywhere: the store records the logout, the shared root header says
        logged out (whatever root header the browser sent), this site's tokens and the
        marker of the current login go."""
        scope = RootCookieScope(self._cookie_writer(response), self.token_class.ROOT_HEADER_TOKEN_NAME)
        self.token_class.remove_all_tokens(cast("BaseResponse", scope))
        self._logins.end(scope)
        self._mark_written(CurrentUser())
        return response

    def current_login_id(self) -> str | None:
        """The id of the browser's current login, as the marker cookie names it (unsigned:
        compare it with a signed value, such as the ``login_id`` of a token's ``token_info``),
        or None."""
        return self._logins.marker(current_request())

    def _mark_written(self, user: CurrentUser) -> None:
        if flask.has_request_context():
            store_state(RequestState(current_request(), user, written=True))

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
        acl: Acl,
        profile: dict[str, Any],
        token_info: dict[str, Any] | None = None,
        apps: list[str] | None = None,
        *,
        base_url: str = "http://localhost",
    ) -> None:
        """Gives a test client the cookies of a login as ``user_id``, without a login view."""
        testing.login_test_client(self, client, user_id, acl, profile, token_info, apps, base_url)

    def _app(self) -> flask.Flask:
        if self.app is None:
            raise RuntimeError("this TokenManager has no app yet: call init_app(app)")
        return self.app


def _wants_html() -> bool:
    accept = request.accept_mimetypes
    return accept.best_match(("application/json", "text/html")) == "text/html"
