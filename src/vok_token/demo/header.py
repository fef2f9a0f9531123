"""The page header, drawn from the two header-token cookies.

Header cookies are unsigned display data: anyone can write them, and the root header is shared
with every host under the root domain. What they hold is checked here before a page shows it:
a cookie of the wrong shape shows no menu, a link is shown only if it is an http(s) URL
(for the root menu: on a host under the root domain) or a path on this site, and text that
UTF-8 cannot encode (JSON's escapes can spell a lone surrogate, "\\ud800") is dropped, as no
page could be sent with it.
"""

from __future__ import annotations

import dataclasses
import re
from typing import Any, TypeGuard
from urllib.parse import urlsplit

from vok_token.flask import safe_next

_CONTROL = re.compile(r"[\x00-\x20\x7f\\]")  # control characters, blanks and backslashes
_SCALAR = (str, int, float, bool)


@dataclasses.dataclass(frozen=True)
class RootHeader:
    login: bool | None  # None: no root header, or one of the wrong shape
    menu: list[tuple[str, str]]  # (title, url)


@dataclasses.dataclass(frozen=True)
class AppHeader:
    name: str
    menu: list[tuple[str, str]]  # (label, url)
    status: list[tuple[str, str]]  # (field, value)


def drawable(value: object) -> TypeGuard[str]:
    """Whether ``value`` is text a page can show: UTF-8 can encode it."""
    if not isinstance(value, str):
        return False
    try:
        value.encode()
    except UnicodeEncodeError:
        return False
    return True


def web_link(value: object, root_domain: str | None = None) -> str | None:
    """``value`` if it is an http(s) URL with a host (under ``root_domain`` when given), else None."""
    if not drawable(value) or len(value) > 2048 or _CONTROL.search(value):
        return None
    try:
        parts = urlsplit(value)
        host = parts.hostname
        parts.port  # noqa: B018  (raises ValueError for a port that is not a number)
    except ValueError:
        return None
    if parts.scheme not in ("http", "https") or not host or "@" in parts.netloc:
        return None
    if root_domain is not None and host != root_domain and not host.endswith(f".{root_domain}"):
        return None
    return value


def site_link(value: object) -> str | None:
    """``value`` if it is a path on this site or an http(s) URL, else None."""
    if drawable(value) and value.startswith("/"):
        return safe_next(value, "") or None
    return web_link(value)


def root_header(value: Any, root_domain: str, scheme: str) -> RootHeader:
    """The root header's login state and menu. The menu's links are written with https; they
    are shown with the scheme this page was reached by."""
    if not isinstance(value, dict):
        return RootHeader(None, [])
    login = value.get("login")
    login = login if isinstance(login, bool) else None
    menu = value.get("root_menu")
    if not isinstance(menu, dict) or not all(
        isinstance(item, dict) and isinstance(item.get("title"), str) for item in menu.values()
    ):
        return RootHeader(login, [])
    links = []
    for item in menu.values():
        url = web_link(item.get("url"), root_domain.partition(":")[0])
        if url is not None and drawable(item["title"]):
            if url.startswith("https://") and scheme != "https":
                url = f"{scheme}://{url.removeprefix('https://')}"
            links.append((item["title"], url))
    return RootHeader(login, links)


def app_header(value: Any) -> AppHeader | None:
    """The app header's name, menu and status fields; None for a cookie of the wrong shape."""
    if not isinstance(value, dict):
        return None
    name, menu, status = value.get("app_name"), value.get("app_menu", {}), value.get("app_status", {})
    if not isinstance(name, str) or not isinstance(menu, dict) or not isinstance(status, dict):
        return None
    if not all(isinstance(label, str) and isinstance(url, str) for label, url in menu.items()):
        return None
    if not all(isinstance(field, str) and isinstance(text, _SCALAR) for field, text in status.items()):
        return None
    links = [
        (label, url) for label, raw in menu.items() if drawable(label) and (url := site_link(raw)) is not None
    ]
    fields = [(field, str(text)) for field, text in status.items() if drawable(field) and drawable(str(text))]
    return AppHeader(name if drawable(name) else "", links, fields)
