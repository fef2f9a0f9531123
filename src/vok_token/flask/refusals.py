"""A cross-site refusal that explains itself: a warning in the log with the headers that
decided it and the remedies, and a short answer, as HTML or JSON as the request wants."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any, Final

import flask
from flask import request
from markupsafe import escape
from werkzeug.exceptions import Forbidden

from vok_token.flask.logs import logger, shown
from vok_token.flask.origin import _own_origin, normalize_origin
from vok_token.flask.parsers import PREFIX
from vok_token.flask.signals import notify, request_refused

__all__ = ["refuse_cross_site"]

#: The headers a cross-site decision rests on, as the log names them, and their environ keys.
DECIDING_HEADERS: Final = (
    ("Origin", "HTTP_ORIGIN"),
    ("Referer", "HTTP_REFERER"),
    ("Sec-Fetch-Site", "HTTP_SEC_FETCH_SITE"),
    ("Host", "HTTP_HOST"),
    ("X-Forwarded-Host", "HTTP_X_FORWARDED_HOST"),
)
#: The shorter cut of a request value in the answer.
ANSWER_CHARACTERS: Final = 80

REMEDIES: Final = (
    f"add its origin to {PREFIX}TRUSTED_ORIGINS (a portal on a sibling host that posts here), "
    "mark the view @exempt (a webhook another service posts to), or, behind a proxy, wrap the "
    "application in ProxyFix(app.wsgi_app, x_proto=1, x_host=1) (or set "
    f"{PREFIX}TRUST_FORWARDED_HOST) so that it sees the scheme and host the browser used"
)


def refuse_cross_site(environ: dict[str, Any], forwarded_host: str | None) -> Forbidden:
    """Logs the refusal of the current request, sends ``request_refused`` and gives the 403
    to raise. ``forwarded_host`` is the X-Forwarded-Host header as it arrived, before the
    extension kept only what a trusted proxy set."""
    headers = {name: environ.get(key) for name, key in DECIDING_HEADERS}
    headers["X-Forwarded-Host"] = forwarded_host
    logger.warning(
        "cross-site request refused (403): %s %s: %s. The deciding headers: %s. If it is meant to pass: %s.",
        shown(str(environ.get("REQUEST_METHOD", ""))),
        shown(request.path),
        _reason(headers, shown),
        ", ".join(f"{name} {shown(value)}" for name, value in headers.items()),
        REMEDIES,
    )
    notify(request_refused, reason="cross_site")
    reason = _reason(headers, _short)
    text = (
        f"Cross-site request refused. {reason[0].upper()}{reason[1:]}. If it should pass, the site's "
        f"operator can trust its origin ({PREFIX}TRUSTED_ORIGINS), exempt the view, or set up "
        "ProxyFix behind a proxy; the server's log has the details."
    )
    return Forbidden(description=text, response=_answer(text))


def _reason(headers: dict[str, str | None], show: Callable[[str | None], str]) -> str:
    """What decided, in a sentence."""
    site, origin = headers["Sec-Fetch-Site"], headers["Origin"]
    if site is not None:
        return f"the browser sent it from another page than this site's own (Sec-Fetch-Site {show(site)})"
    own = _own_origin()
    reason = f"its Origin {show(origin)} is not this site's own origin {show(own)}"
    normal = normalize_origin(origin) if origin is not None else None
    if normal is not None and own is not None and normal.partition("://")[2] == own.partition("://")[2]:
        reason += " (another scheme: a TLS proxy in front that the application does not listen to?)"
    return reason


def _short(value: str | None) -> str:
    return shown(value, ANSWER_CHARACTERS)


def _answer(text: str) -> flask.Response:
    accept = request.accept_mimetypes
    if accept.best_match(("application/json", "text/html")) == "text/html":
        body = f"<!doctype html>\n<title>403 Forbidden</title>\n<h1>Forbidden</h1>\n<p>{escape(text)}</p>\n"
        return flask.Response(body, 403, content_type="text/html; charset=utf-8")
    payload = json.dumps({"error": "cross-site request refused", "message": text})
    return flask.Response(payload, 403, content_type="application/json")
