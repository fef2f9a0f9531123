"""The cross-site check: whether a request that may change state comes from the app's own
pages or a trusted origin."""

from __future__ import annotations

from typing import Any, Final

from flask import request

from vok_token.hosts import is_plain_host

__all__ = ["SAFE_METHODS", "normalize_origin", "same_origin_or_trusted"]

SAFE_METHODS: Final = frozenset({"GET", "HEAD", "OPTIONS", "TRACE"})
_DEFAULT_PORTS: Final = {"http": ":80", "https": ":443"}


def normalize_origin(value: str) -> str | None:
    """``scheme://host[:port]`` in lower case without the scheme's default port, or None for
    anything but an http or https origin with a plain host."""
    scheme, separator, host = value.strip().lower().partition("://")
    if scheme not in _DEFAULT_PORTS or not separator or not is_plain_host(host):
        return None
    return f"{scheme}://{host}".removesuffix(_DEFAULT_PORTS[scheme])


def same_origin_or_trusted(environ: dict[str, Any], trusted_origins: frozenset[str]) -> bool:
    """Whether a request may change state: not sent cross-site by a browser, or sent from a
    trusted origin.

    A trusted Origin passes. Otherwise Sec-Fetch-Site decides where a browser sent it
    ("same-origin" or "none" pass); without it, an Origin must be the request's own; a
    request with neither header is not from a browser's page and passes.
    """
    origin: str | None = environ.get("HTTP_ORIGIN")
    site: str | None = environ.get("HTTP_SEC_FETCH_SITE")
    if site == "same-origin" or (site is None and origin is None):
        return True
    normalized = normalize_origin(origin) if origin is not None else None
    if normalized is not None and normalized in trusted_origins:
        return True
    if site is not None:
        return site == "none"
    return normalized is not None and normalized == _own_origin()


def _own_origin() -> str | None:
    """The current request's origin, under the forwarded host a trusted proxy named."""
    host = request.headers.get("X-Forwarded-Host") or request.host
    return normalize_origin(f"{request.scheme}://{host}")
