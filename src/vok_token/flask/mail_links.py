"""Absolute links for mail (password reset, confirmation), from configuration only.

``url_for(..., _external=True)`` takes the host from the request: a client that sends
``Host: evil.example`` to ``POST /reset`` would have the app mail alice a link to
``evil.example``, token included. A link that leaves the request, in mail or elsewhere, is
built under ``VOK_TOKEN_EXTERNAL_URL``, else under Flask's ``SERVER_NAME`` with
``PREFERRED_URL_SCHEME`` and ``APPLICATION_ROOT``; with neither, only in debug and testing
mode, under the request's own host.
"""

from __future__ import annotations

from typing import Any
from urllib.parse import quote, urlsplit

import flask
from flask import request

from vok_token.flask.config import PREFIX, TokenConfigError
from vok_token.hosts import split_host_port

__all__ = ["external_url"]


def external_url(app: flask.Flask, configured: str | None, endpoint: str, values: dict[str, Any]) -> str:
    """The absolute URL of ``endpoint`` with ``values`` (as ``url_for`` takes them, also
    ``_anchor`` and ``_method``) under the configured external URL."""
    anchor = values.pop("_anchor", None)
    method = values.pop("_method", None)
    for option in ("_external", "_scheme"):
        if option in values:
            raise TypeError(
                f"The argument {option} has no use in external_url, which takes the scheme and host "
                f"from {PREFIX}EXTERNAL_URL or SERVER_NAME. Leave it out."
            )
    if endpoint.startswith(".") and flask.has_request_context() and request.blueprint is not None:
        endpoint = request.blueprint + endpoint
    scheme, netloc, root = _base(app, configured)
    app.inject_url_defaults(endpoint, values)
    adapter = app.url_map.bind(netloc, script_name=root or "/", url_scheme=scheme)
    url = adapter.build(endpoint, values, method=method, force_external=True)
    if anchor is not None:
        url += "#" + quote(str(anchor), safe="%!#$&'()*+,/:;=?@")
    return url


def _base(app: flask.Flask, configured: str | None) -> tuple[str, str, str]:
    """(scheme, host[:port], path) the links go under."""
    if configured is not None:
        parts = urlsplit(configured)  # checked when the setting was read
        return parts.scheme, parts.netloc, parts.path
    server_name = app.config.get("SERVER_NAME")
    if server_name:
        if not isinstance(server_name, str) or split_host_port(server_name.lower()) is None:
            raise TokenConfigError(
                f"SERVER_NAME must be a host[:port] such as 'mail.example.org', not {server_name!r}."
            )
        scheme = app.config.get("PREFERRED_URL_SCHEME") or "http"
        if scheme not in ("http", "https"):
            raise TokenConfigError(f"PREFERRED_URL_SCHEME must be 'http' or 'https', not {scheme!r}.")
        return scheme, server_name.lower(), str(app.config.get("APPLICATION_ROOT") or "/").rstrip("/")
    if (app.debug or app.testing) and flask.has_request_context():
        return request.scheme, request.host, request.script_root
    raise RuntimeError(
        "The app has no address for links in mail, and none is built from the request's Host, "
        f"which the client chooses. Set {PREFIX}EXTERNAL_URL (such as 'https://mail.example.org') "
        "or SERVER_NAME."
    )
