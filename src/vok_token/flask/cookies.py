"""The cookie attributes the extension adds to the class's cookies, and the expiry of a
refused session's cookies."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from vok_token.flask.config import TOKEN_COOKIES
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from werkzeug.sansio.response import Response as BaseResponse

__all__ = ["CookieWriter", "expire_tokens", "no_root_header", "token_cookie_names"]


class CookieWriter:
    """Stands for a response in the class's calls and adds the cookie attributes.

    The class calls ``set_cookie(name, value, max_age=..., path=...)`` (the root header also
    with ``domain=``); this passes each call on unchanged, adding HttpOnly to the token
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


def token_cookie_names(token_class: type[FlaskToken]) -> frozenset[str]:
    """The names of a token class's token cookies, which page scripts must not read."""
    return frozenset(getattr(token_class, setting.name) for setting in TOKEN_COOKIES)


def expire_tokens(token_class: type[FlaskToken], writer: BaseResponse, app_header: bool = True) -> None:
    """Expires a site's token cookies and (with ``app_header``) its app header, leaving the
    shared root header."""
    cls = token_class
    writer.set_cookie(cls.ACCESS_TOKEN_NAME, "dummy", max_age=0, path=cls.ACCESS_TOKEN_PATH)
    writer.set_cookie(cls.REFRESH_SIGNAL_NAME, "dummy", max_age=0, path=cls.ACCESS_TOKEN_PATH)
    writer.set_cookie(cls.REFRESH_TOKEN_NAME, "dummy", max_age=0, path=cls.REFRESH_TOKEN_PATH)
    if app_header:
        cls.remove_app_header_token(writer)


def no_root_header(cls: type[FlaskToken], header_token: str = "") -> dict[str, Any]:
    """``get_root_header_token`` of a standalone app's token class (``VOK_TOKEN_HEADER_COOKIES
    = False``): no root header, so the readers never take a sibling host's cookie for a
    logout."""
    return {}
