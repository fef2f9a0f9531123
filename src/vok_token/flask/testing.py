"""For an application's tests: a test client logged in without going through a login view."""

from __future__ import annotations

from http.cookies import CookieError, SimpleCookie
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

import flask
from vok_engine import Acl

from vok_token.flask.user import ask_user_loader

if TYPE_CHECKING:
    from werkzeug.test import Client

    from vok_token.flask.manager import TokenManager

__all__ = ["login_test_client"]


def login_test_client(
    manager: TokenManager,
    client: Client,
    user_id: str,
    acl: Acl | None,
    profile: dict[str, Any] | None,
    token_info: dict[str, Any] | None,
    apps: list[str] | None,
    base_url: str | None,
    fresh: bool = True,
) -> None:
    """Gives ``client`` the cookies that ``manager.login`` writes for a request to ``base_url``
    (None: where the app's test client sends its requests, after ``SERVER_NAME``,
    ``APPLICATION_ROOT`` and ``PREFERRED_URL_SCHEME``), with the ``acl`` and ``profile`` that
    the user loader gives for ``token_info`` where they are not given."""
    app = client.application
    if not isinstance(app, flask.Flask) or manager._state_of(app) is None:
        raise RuntimeError("login_test_client needs the test client of an app this TokenManager serves")
    info = dict(token_info or {})
    with app.test_request_context(base_url=base_url):
        if acl is None or profile is None:
            loaded = _loaded(manager, user_id, info)
            acl = loaded[0] if acl is None else acl
            profile = loaded[1] if profile is None else profile
        response = manager.login(app.response_class(), user_id, acl, profile, info, apps, fresh=fresh)
        host = urlsplit(flask.request.host_url).hostname or "localhost"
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


def _loaded(manager: TokenManager, user_id: str, token_info: dict[str, Any]) -> tuple[Acl, dict[str, Any]]:
    """What the user loader gives (no rights and no profile without one); it must not refuse:
    a test user it refuses would be logged out at the first refresh."""
    if manager._user_loader is None:
        return Acl([]), {}
    loaded = ask_user_loader(manager._user_loader, user_id, dict(token_info))
    if loaded is None:
        raise ValueError(
            f"the user loader refuses {user_id!r} with token_info {token_info!r}: give "
            "login_test_client the token_info your login gives (a session number?), or acl and profile"
        )
    return loaded
