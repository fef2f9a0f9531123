"""The extension's own cookies, read from the raw ``Cookie`` header.

Werkzeug reads a cookie value that begins with ``"`` as quoted, up to the next ``"``, across
any ``;`` in between. A page on a sibling host can write two cookies for the whole root
domain, ``a="`` on a long path and ``z="`` on "/", which the browser sends before and after
the site's own (a cookie sandwich): Werkzeug then reads the whole header as one cookie ``a``,
and the site's cookies are gone, from a logout too.

The extension reads its own cookies (the token cookies, the header cookies, the marker of the
current login) here instead, by a strict rule:

- the header is split on ``;``, and each part at its first ``=`` into a name and a value,
  without the blanks (spaces and tabs) around either;
- a ``"`` is a character of a value like any other: no value spans a ``;``;
- a part without ``=`` or with an empty name names no cookie;
- names are compared as they are, case and all;
- a name sent twice gives both values, in the order sent.

The header is read once per request, and the result is kept in the WSGI environ. Werkzeug's
``request.cookies`` stays as it was for the app's other cookies.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Final, cast

import flask

from vok_token.token import FlaskToken

if TYPE_CHECKING:
    from _typeshed.wsgi import WSGIEnvironment
    from werkzeug.local import LocalProxy

__all__ = ["first_cookie", "header_token_methods", "parse_cookie_header", "request_cookies"]

#: The blanks around a cookie's name and value.
BLANKS: Final = " \t"
#: Where the cookies of a request are kept in its environ: ``(header, cookies)``.
ENVIRON_KEY: Final = "vok_token.cookies"

_DECODE_ROOT_HEADER: Final = vars(FlaskToken)["get_root_header_token"].__func__
_DECODE_APP_HEADER: Final = vars(FlaskToken)["get_app_header_token"].__func__


def parse_cookie_header(header: str) -> dict[str, list[str]]:
    """Every cookie of a ``Cookie`` header by name, with its values in the order sent."""
    cookies: dict[str, list[str]] = {}
    for part in header.split(";"):
        name, equals, value = part.partition("=")
        name = name.strip(BLANKS)
        if not equals or not name:
            continue
        values = cookies.get(name)
        if values is None:
            cookies[name] = [value.strip(BLANKS)]
        else:
            values.append(value.strip(BLANKS))
    return cookies


def request_cookies(environ: WSGIEnvironment) -> dict[str, list[str]]:
    """The cookies of the request whose environ this is, read by the strict rule once per
    request (again only where ``HTTP_COOKIE`` has been replaced since)."""
    header = environ.get("HTTP_COOKIE", "")
    kept = environ.get(ENVIRON_KEY)
    if kept is not None and kept[0] is header:
        return cast("dict[str, list[str]]", kept[1])
    cookies = parse_cookie_header(header)
    environ[ENVIRON_KEY] = (header, cookies)
    return cookies


def first_cookie(environ: WSGIEnvironment, name: str) -> str | None:
    """The first value of the request's cookie ``name``, or None where it sent none."""
    values = request_cookies(environ).get(name)
    return values[0] if values else None


def _current_environ() -> WSGIEnvironment:
    return cast("LocalProxy[flask.Request]", flask.request)._get_current_object().environ


def _read_root_header(cls: type[FlaskToken], header_token: str = "") -> Any:
    """``get_root_header_token`` of an app's token class: the class's own, reading the
    request's root header by the strict rule.

    A header that is absent or empty gives ``{}``, as the class gives it for a missing cookie.
    ``header_token``, where given, is decoded as the class decodes it.
    """
    if header_token:
        return _DECODE_ROOT_HEADER(cls, header_token)
    cookie = first_cookie(_current_environ(), cls.ROOT_HEADER_TOKEN_NAME)
    return _DECODE_ROOT_HEADER(cls, cookie) if cookie else {}


def _read_app_header(cls: type[FlaskToken], header_token: str = "") -> Any:
    """``get_app_header_token`` of an app's token class, reading the request's app header by
    the strict rule, as ``get_root_header_token`` does the root header."""
    if header_token:
        return _DECODE_APP_HEADER(cls, header_token)
    cookie = first_cookie(_current_environ(), cls.APP_HEADER_TOKEN_NAME)
    return _DECODE_APP_HEADER(cls, cookie) if cookie else {}


def header_token_methods() -> dict[str, Any]:
    """The methods an app's token class overrides to read its header cookies by the strict
    rule. The class's readers reach the root header through ``get_root_header_token``, so
    a logout recorded there counts as the strict reading sees it, whatever Werkzeug sees."""
    return {
        "get_root_header_token": classmethod(_read_root_header),
        "get_app_header_token": classmethod(_read_app_header),
    }
