"""A trusted proxy's ``X-Forwarded-Host``: kept from the proxies that ``ProxyFix`` or
``VOK_TOKEN_TRUST_FORWARDED_HOST`` trusts, never from the client."""

from __future__ import annotations

from typing import Any

from werkzeug.middleware.proxy_fix import ProxyFix

from vok_token.hosts import is_plain_host

__all__ = ["keep_trusted_forwarded_host", "proxy_fix_hops"]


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
