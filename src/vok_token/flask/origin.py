"""Where a request comes from: the cross-site check, and ``X-Forwarded-Host`` from a trusted
proxy only."""

from __future__ import annotations

from typing import Any, Final

from flask import request
from werkzeug.middleware.proxy_fix import ProxyFix

from vok_token.hosts import is_plain_host

__all__ = ["keep_trusted_forwarded_host", "normalize_origin", "proxy_fix_hops", "same_origin_or_trusted"]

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


def keep_trusted_forwarded_host(environ: dict[str, Any], hops: int) -> None:
    """Leaves in ``environ`` the ``X-Forwarded-Host`` entry that the nearest of ``hops``
    trusted proxies added (as ProxyFix chooses it) when that is a plain host, else removes
    the header.

    The class reads the header from the request's environ; this runs first, so that it never
    sees what a client put there. The entry is held to the class's own rule, nothing stricter:
    what the layer keeps, the class takes.
    """
    values = str(environ["HTTP_X_FORWARDED_HOST"]).split(",")
    chosen = values[-hops].strip() if 0 < hops <= len(values) else ""
    if is_plain_host(chosen):
        environ["HTTP_X_FORWARDED_HOST"] = chosen
    else:
        del environ["HTTP_X_FORWARDED_HOST"]


def proxy_fix_hops(wsgi_app: Any) -> int:
    """The ``x_host`` of a ProxyFix around ``wsgi_app`` (an app's ``wsgi_app``), or 0."""
    for _ in range(16):
        if isinstance(wsgi_app, ProxyFix):
            return wsgi_app.x_host
        wsgi_app = getattr(wsgi_app, "app", None)
        if wsgi_app is None:
            break
    return 0
