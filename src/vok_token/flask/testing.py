"""For an application's tests: a test client logged in without going through a login view."""

from __future__ import annotations

from http.cookies import CookieError, SimpleCookie
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from vok_engine import Acl

if TYPE_CHECKING:
    from werkzeug.test import Client

    from vok_token.flask.manager import TokenManager

__all__ = ["login_test_client"]


def login_test_client(
    manager: TokenManager,
    client: Client,
    user_id: str,
    acl: Acl,
    profile: dict[str, Any],
    token_info: dict[str, Any] | None,
    apps: list[str] | None,
    base_url: str,
) -> None:
    """Gives ``client`` the cookies that ``manager.login`` writes for a request to ``base_url``."""
    app = manager._app()
    with app.test_request_context(base_url=base_url):
        response = manager.login(app.response_class(), user_id, acl, profile, token_info, apps)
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
