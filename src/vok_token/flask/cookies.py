"""The cookie attributes the extension adds to the class's cookies, the token cookies' name
prefixes, and the expiry of a refused session's cookies."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final

from vok_token.flask.config import (
    ACCESS_TOKEN_NAME,
    ACCESS_TOKEN_PATH,
    PREFIX,
    REFRESH_SIGNAL_NAME,
    REFRESH_TOKEN_NAME,
    REFRESH_TOKEN_PATH,
    TOKEN_COOKIES,
    TokenConfigError,
)
from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from werkzeug.sansio.response import Response as BaseResponse

__all__ = [
    "CookieWriter",
    "cookie_security",
    "expire_tokens",
    "name_token_cookies",
    "no_root_header",
    "token_cookie_names",
]

HOST_PREFIX: Final = "__Host-"
SECURE_PREFIX: Final = "__Secure-"
# Each token cookie's name setting, with the setting of the path it is written on.
_TOKEN_COOKIE_PATHS: Final = (
    (ACCESS_TOKEN_NAME, ACCESS_TOKEN_PATH),
    (REFRESH_SIGNAL_NAME, ACCESS_TOKEN_PATH),
    (REFRESH_TOKEN_NAME, REFRESH_TOKEN_PATH),
)


class CookieWriter:
    """Stands for a response in the class's calls and adds the cookie attributes.

    The class calls ``set_cookie(name, value, max_age=..., path=...)`` (the root header also
    with ``domain=``); this passes each call on unchanged, adding HttpOnly to the token
    cookies and SameSite and Secure to every cookie.

    A ``domain`` (the root header's) goes on only where ``shares_domain()`` allows it: else
    the cookie is host-only (vok_token.flask.domains). It is asked once: a writer serves one
    login or logout of one request, whose host does not change.
    """

    __slots__ = ("httponly", "response", "samesite", "secure", "shared", "shares_domain")

    def __init__(
        self,
        response: BaseResponse,
        httponly: frozenset[str],
        secure: bool,
        samesite: str | None,
        shares_domain: Callable[[], bool] | None = None,
    ) -> None:
        self.response = response
        self.httponly = httponly
        self.secure = secure
        self.samesite = samesite
        self.shares_domain = shares_domain
        self.shared: bool | None = None  # shares_domain's answer, once asked

    def set_cookie(self, key: str, value: str = "", *args: Any, **kwargs: Any) -> None:
        if "domain" in kwargs and self.shares_domain is not None:
            if self.shared is None:
                self.shared = self.shares_domain()
            if not self.shared:
                del kwargs["domain"]
        kwargs.setdefault("httponly", key in self.httponly)
        kwargs.setdefault("secure", self.secure)
        kwargs.setdefault("samesite", self.samesite)
        self.response.set_cookie(key, value, *args, **kwargs)


def cookie_security(setting: bool | str | None, debug_or_testing: bool) -> bool | None:
    """``VOK_TOKEN_COOKIE_SECURE`` as an app starts: True or False, or None for Secure on the
    cookies of requests over HTTPS ("request"). The default (None) is True, except in debug
    or testing mode, where it is "request".

    Over plain HTTP any host under the root domain can set any cookie for the whole domain,
    tokens and marker of another login included, so no cookie can keep a sibling host from
    logging a browser in as someone else: only HTTPS with cookie names no other host can set
    (``__Host-``) can."""
    if setting is None:
        return None if debug_or_testing else True
    if setting == "request":
        return None
    return setting is True


def name_token_cookies(token_class: type[FlaskToken], always_secure: bool, prefixes: bool) -> None:
    """Names the token cookies of an app's token class with the prefixes browsers enforce.

    With Secure always on and ``prefixes``, every name gets ``__Host-`` (the browser then
    takes the cookie only with Secure, Path=/ and no Domain, so no sibling host can set one
    for the whole root domain). That prefix needs the path "/": a refresh token on a path of
    its own moves to "/", since a ``__Secure-`` cookie on a path may carry a ``Domain``, and
    a sibling host could set another login's refresh token for the browser. The class reads
    and writes the cookies by these names; they are the tokens' ``name`` claims too. A name
    given with a prefix is kept, and must be one the cookie can have.
    """
    if (
        always_secure
        and prefixes
        and token_class.REFRESH_TOKEN_PATH != "/"
        and not token_class.REFRESH_TOKEN_NAME.lower().startswith(
            (HOST_PREFIX.lower(), SECURE_PREFIX.lower())
        )
    ):
        token_class.REFRESH_TOKEN_PATH = "/"
    for name_setting, path_setting in _TOKEN_COOKIE_PATHS:
        name: str = getattr(token_class, name_setting.name)
        path: str = getattr(token_class, path_setting.name)
        lowered = name.lower()
        if lowered.startswith((HOST_PREFIX.lower(), SECURE_PREFIX.lower())):
            if not always_secure:
                raise TokenConfigError(
                    f"{PREFIX}{name_setting.name} {name!r} has a prefix that needs Secure cookies. "
                    f"Set {PREFIX}COOKIE_SECURE = True, or give a name without the prefix."
                )
            if lowered.startswith(HOST_PREFIX.lower()) and path != "/":
                raise TokenConfigError(
                    f"{PREFIX}{name_setting.name} {name!r} is a {HOST_PREFIX} cookie, which needs the "
                    f"path '/', not {PREFIX}{path_setting.name} = {path!r}. Set that path to '/', or "
                    "give a name without the prefix."
                )
        elif always_secure and prefixes:
            setattr(token_class, name_setting.name, HOST_PREFIX + name)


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
