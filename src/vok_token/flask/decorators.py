"""The view decorators: ``login_required``, ``fresh_login_required`` and ``exempt``; and the
answers for a request they turn away (``unauthorized``, ``needs_reauth``), with the URLs of
the views these send a browser to."""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, TypeVar, cast, overload
from urllib.parse import urlencode

import flask
from flask import current_app

from vok_token.flask import config, refusals
from vok_token.flask.names import PREFIX
from vok_token.flask.signals import notify, request_refused
from vok_token.flask.state import AppState, current_app_state
from vok_token.flask.urls import current_path, view_url
from vok_token.flask.user import CurrentUser, request_login

if TYPE_CHECKING:
    from flask.typing import ResponseReturnValue

__all__ = [
    "exempt",
    "fresh_login_required",
    "is_exempt",
    "login_required",
    "login_url",
    "needs_reauth",
    "reauth_url",
    "unauthorized",
]

_F = TypeVar("_F", bound=Callable[..., Any])

EXEMPT: Final = "_vok_token_exempt"


_V = TypeVar("_V", bound="Callable[..., Any] | flask.Blueprint")


def exempt(view: _V) -> _V:
    """Exempts a view from the cross-site request check, as a webhook needs.

    A blueprint may be exempted too, with all its views and nested blueprints.

    :param view: The view function or blueprint.
    :returns: ``view``, so that this works as a decorator.
    """
    setattr(view, EXEMPT, True)
    return view


def is_exempt(app: flask.Flask, request: flask.Request) -> bool:
    """Whether the request's view, or a blueprint it belongs to, is exempt."""
    view = app.view_functions.get(request.endpoint) if request.endpoint else None
    if getattr(view, EXEMPT, False):
        return True
    return any(getattr(app.blueprints.get(name), EXEMPT, False) for name in request.blueprints)


@overload
def login_required(view: _F) -> _F: ...
@overload
def login_required(
    *, api: bool = False, allow: Callable[[CurrentUser], bool] | None = None, fresh: bool = False
) -> Callable[[_F], _F]: ...
def login_required(
    view: _F | None = None,
    *,
    api: bool = False,
    allow: Callable[[CurrentUser], bool] | None = None,
    fresh: bool = False,
) -> _F | Callable[[_F], _F]:
    """Lets only a logged-in user reach the view.

    Where the request carries only the refresh signal, it is redirected to the refresh view
    with 307, which keeps the method and body. Any other request without a user gets
    ``tokens.unauthorized``. By default that redirects a browser's page request to the login
    view and answers 401 otherwise. A refusal is JSON with ``api=True`` or where the request
    wants JSON, else HTML.

    :param view: The view. Without it, this gives a decorator that takes the options.
    :param api: Never redirect, and answer a refusal in JSON.
    :param allow: Called with the user; False refuses the request with 403.
    :param fresh: The login must be fresh too (``current_user.is_fresh``). A stale one gets
        ``tokens.needs_reauth``: by default a redirect to the reauthentication view for a
        browser's page request, and 401 otherwise.
    :returns: The view wrapped, or a decorator.
    """

    def decorate(view: _F) -> _F:
        # Flask's ensure_sync gives such a view back as it is: asked here, once.
        plain = not inspect.iscoroutinefunction(view)

        @functools.wraps(view)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            state = current_app_state()
            login = request_login(state)
            if not login.user.is_authenticated:
                if login.may_refresh and state.refresh_url is not None:
                    query = urlencode({"next": current_path()})
                    return flask.redirect(f"{state.refresh_url}?{query}", 307)
                return unauthorized(state, api=api)
            if fresh and not login.user.is_fresh:
                return needs_reauth(state, api=api)
            if allow is not None and not current_app.ensure_sync(allow)(login.user):
                notify(request_refused, reason="forbidden")
                raise refusals.forbidden(api)
            if plain and state.plain_sync:
                return view(*args, **kwargs)
            return current_app.ensure_sync(view)(*args, **kwargs)

        return cast(_F, wrapper)

    return decorate(view) if view is not None else decorate


@overload
def fresh_login_required(view: _F) -> _F: ...
@overload
def fresh_login_required(
    *, api: bool = False, allow: Callable[[CurrentUser], bool] | None = None
) -> Callable[[_F], _F]: ...
def fresh_login_required(
    view: _F | None = None, *, api: bool = False, allow: Callable[[CurrentUser], bool] | None = None
) -> _F | Callable[[_F], _F]:
    """Lets only a user who gave their password within ``VOK_TOKEN_FRESH_LIFETIME`` reach the view.

    It is ``login_required(fresh=True)``, and Flask-Login's ``fresh_login_required``.

    :param view: The view. Without it, this gives a decorator that takes the options.
    :param api: As for :func:`login_required`.
    :param allow: As for :func:`login_required`.
    :returns: The view wrapped, or a decorator.
    """
    decorate = login_required(api=api, allow=allow, fresh=True)
    return decorate(view) if view is not None else decorate


def unauthorized(state: AppState, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
    """The answer for a request that needs a login it does not have, as
    ``TokenManager.unauthorized`` describes it."""
    notify(request_refused, reason="unauthenticated")
    if state.callbacks.unauthorized is not None:
        return cast("ResponseReturnValue", current_app.ensure_sync(state.callbacks.unauthorized)())
    if not api and state.options[config.LOGIN_VIEW] and refusals.prefers_html():
        return flask.redirect(login_url(state, next_path or current_path()), 303)
    raise refusals.unauthorized(api)


def needs_reauth(state: AppState, api: bool = False, next_path: str | None = None) -> ResponseReturnValue:
    """The answer for a logged-in request whose login is not fresh, where the view needs a
    fresh one, as ``TokenManager.needs_reauth`` describes it."""
    notify(request_refused, reason="stale")
    if state.callbacks.needs_reauth is not None:
        return cast("ResponseReturnValue", current_app.ensure_sync(state.callbacks.needs_reauth)())
    if not api and state.options[config.REAUTH_VIEW] and refusals.prefers_html():
        return flask.redirect(reauth_url(state, next_path or current_path()), 303)
    raise refusals.stale(api)


def login_url(state: AppState, next_path: str | None = None) -> str:
    """The URL of the app's login view (``VOK_TOKEN_LOGIN_VIEW``), with a ``next`` that stays
    on this site."""
    view = state.options[config.LOGIN_VIEW]
    if view is None:
        raise RuntimeError(
            f"The app has no login view to send the user to. Set {PREFIX}LOGIN_VIEW to the login "
            "view's endpoint or path."
        )
    return view_url(view, next_path)


def reauth_url(state: AppState, next_path: str | None = None) -> str:
    """The URL of the app's view where a logged-in user gives their password again
    (``VOK_TOKEN_REAUTH_VIEW``), with a ``next`` that stays on this site."""
    view = state.options[config.REAUTH_VIEW]
    if view is None:
        raise RuntimeError(
            f"The app has no view where the user gives their password again. Set {PREFIX}REAUTH_VIEW "
            "to that view's endpoint or path."
        )
    return view_url(view, next_path)
