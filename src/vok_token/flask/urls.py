"""Paths: where a browser may be sent on to, and which paths a cookie goes to."""

from __future__ import annotations

import re
from typing import Final
from urllib.parse import urlencode, urlsplit

import flask
from flask import request

__all__ = ["current_path", "path_matches", "safe_next", "view_url"]

_CONTROL: Final = re.compile(r"[\x00-\x1f\x7f]")


def safe_next(target: object, default: str = "/") -> str:
    """``target`` if it is a path on this site to send the browser on to, else ``default``.

    Only a string that starts with a single "/" passes. A string that holds a backslash or a
    control character is refused, as is one longer than 2048 characters.

    :param target: Where to go next, such as ``request.args.get("next")``.
    :param default: The path to go to instead.
    """
    # Browsers drop tabs and newlines from URLs: "/\t/evil.example" would become
    # "//evil.example", another host.
    if not isinstance(target, str) or not target.startswith("/") or len(target) > 2048:
        return default
    if target.startswith("//") or "\\" in target or _CONTROL.search(target):
        return default
    parts = urlsplit(target)
    if parts.scheme or parts.netloc:
        return default
    return target


def current_path() -> str:
    """The current request's path and query, as a ``next`` value."""
    path = request.script_root + request.path
    query = request.query_string.decode("latin-1")
    return safe_next(f"{path}?{query}" if query else path)


def view_url(view: str, next_path: str | None) -> str:
    """The URL of a view named by its endpoint or path, with a ``next`` that stays on this site."""
    if view.startswith("/"):
        if next_path is None:
            return view
        return f"{view}{'&' if '?' in view else '?'}{urlencode({'next': safe_next(next_path)})}"
    if next_path is None:
        return flask.url_for(view)
    return flask.url_for(view, next=safe_next(next_path))


def path_matches(path: str, cookie_path: str) -> bool:
    """Whether a browser sends a cookie with this ``cookie_path`` to ``path`` (RFC 6265 5.1.4)."""
    if path == cookie_path:
        return True
    return path.startswith(cookie_path) and (cookie_path.endswith("/") or path[len(cookie_path)] == "/")
