"""For an application's tests: a test client logged in without going through a login view."""

from __future__ import annotations

from http.cookies import CookieError, SimpleCookie
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

import flask
from vok_engine import Acl

from vok_token.flask import login_flow
from vok_token.flask.state import Callbacks, app_state
from vok_token.flask.user import ask_user_loader

if TYPE_CHECKING:
    from werkzeug.test import Client

__all__ = ["login_test_client"]


def login_test_client(
    callbacks: Callbacks,
    client: Client,
    user_id: str,
    acl: Acl | None,
    profile: dict[str, Any] | None,
    token_info: dict[str, Any] | None,
    apps: list[str] | None,
    base_url: str | None,
    fresh: bool = True,
) -> None:
    """Gives ``client`` the cookies that ``TokenManager.login`` writes for a request to
    ``base_url`` (None: where the app's test client sends its requests, after ``SERVER_NAME``,
    ``APPLICATION_ROOT`` and ``PREFERRED_URL_SCHEME``), with the ``acl`` and ``profile`` that
    the user loader of ``callbacks`` gives for ``token_info`` where they are not given. The
    app must be one that the manager of ``callbacks`` serves."""
    app = client.application
    state = app_state(app) if isinstance(app, flask.Flask) else None
    if not isinstance(app, flask.Flask) or state is None or state.callbacks is not callbacks:
        raise RuntimeError(
            "The client is not the test client of an app this TokenManager serves. Give "
            "login_test_client app.test_client() of such an app."
        )
    info = dict(token_info or {})
    with app.test_request_context(base_url=base_url):
        if acl is None or profile is None:
            loaded = _loaded(callbacks, user_id, info)
            acl = loaded[0] if acl is None else acl
            profile = loaded[1] if profile is None else profile
        response = login_flow.login(
            state, app.response_class(), user_id, acl, profile, info, apps, None, fresh
        )
        host = urlsplit(flask.request.host_url).hostname or "localhost"
    for header in response.headers.getlist("Set-Cookie"):
        cookie: SimpleCookie = SimpleCookie()
        try:
            cookie.load(header)
        except CookieError as error:  # pragma: no cover - the class writes plain values
            raise RuntimeError(f"The cookie {header!r} cannot be read. Report it as a bug.") from error
        for name, morsel in cookie.items():
            domain = morsel["domain"].lstrip(".")
            client.set_cookie(
                name,
                morsel.value,
                domain=domain or host,
                origin_only=not domain,
                path=morsel["path"] or "/",
            )


def _loaded(callbacks: Callbacks, user_id: str, token_info: dict[str, Any]) -> tuple[Acl, dict[str, Any]]:
    """What the user loader gives (no rights and no profile without one); it must not refuse:
    a test user it refuses would be logged out at the first refresh."""
    if callbacks.user_loader is None:
        return Acl([]), {}
    loaded = ask_user_loader(callbacks.user_loader, user_id, dict(token_info))
    if loaded is None:
        raise ValueError(
            f"The user loader refuses {user_id!r} with token_info {token_info!r}. Give "
            "login_test_client the token_info your login gives (a session number?), or acl and "
            "profile."
        )
    return loaded
