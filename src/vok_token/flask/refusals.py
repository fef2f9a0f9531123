"""Refusals that explain themselves: an answer in JSON where the request asks for JSON and
in HTML otherwise, and for a cross-site refusal a short warning in the log.

The answer is JSON (``{"error": ..., "message": ...}``) for an API view (``login_required(
api=True)``) and for a request that prefers JSON: its ``Accept`` ranks ``application/json``
above ``text/html``, or ranks neither above the other (no ``Accept``, ``*/*``) while its own
body is JSON and ``Accept`` does not refuse JSON (``q=0``). Every other refusal answers HTML.
A 401 carries no ``WWW-Authenticate``: the login is a cookie, which no authentication scheme
names, and a ``Basic`` challenge would make a browser ask for a password.
"""

from __future__ import annotations

import json
import logging
from typing import Any, Final

import flask
from flask import request
from markupsafe import escape
from werkzeug.exceptions import Forbidden, Unauthorized
from werkzeug.http import HTTP_STATUS_CODES

from vok_token.flask.cross_site import _own_origin, normalize_origin
from vok_token.flask.logging import CROSS_SITE, report, shown
from vok_token.flask.names import PREFIX
from vok_token.flask.signals import notify, request_refused

__all__ = ["forbidden", "prefers_html", "refuse_cross_site", "stale", "unauthorized", "wants_json"]

#: The longest piece of a request value in a refusal's answer or log line.
SHOWN_IN_REFUSAL: Final = 80

#: Where the log line sends the operator of a refused request that should pass.
REMEDY: Final = 'If it should pass: "Cross-site requests" in the guide (trusted origins, @exempt, ProxyFix).'

UNAUTHORIZED_MESSAGE: Final = "The request carries no valid login. Log in, then send it again."
FORBIDDEN_MESSAGE: Final = "The login this request carries does not allow it."
STALE_MESSAGE: Final = (
    "The login this request carries is not fresh enough for it. Give the password again, then send it again."
)


def wants_json() -> bool:
    """Whether a refusal of the current request answers JSON: its ``Accept`` ranks
    ``application/json`` above ``text/html``, or ranks neither above the other while the
    request's own body is JSON and ``Accept`` does not refuse JSON."""
    accept = request.accept_mimetypes
    json_quality, html_quality = accept.quality("application/json"), accept.quality("text/html")
    if json_quality != html_quality:
        return json_quality > html_quality
    refused = json_quality == 0 and accept.find("application/json") >= 0  # named with q=0
    return request.is_json and not refused


def prefers_html() -> bool:
    """Whether the current request's ``Accept`` ranks ``text/html`` above
    ``application/json``: a browser's page request."""
    accept = request.accept_mimetypes
    return accept.quality("text/html") > accept.quality("application/json")


def unauthorized(api: bool = False) -> Unauthorized:
    """The 401 to raise for a request without the login it needs: JSON for an API view or
    a request that wants JSON, else Werkzeug's page."""
    if api or wants_json():
        return Unauthorized(response=_json(401, "unauthorized", UNAUTHORIZED_MESSAGE))
    return Unauthorized()


def stale(api: bool = False) -> Unauthorized:
    """The 401 to raise for a login that is not fresh where the view needs a fresh one
    (``login_required(fresh=True)``): JSON for an API view or a request that wants JSON, else
    Werkzeug's page saying so."""
    if api or wants_json():
        return Unauthorized(response=_json(401, "fresh login required", STALE_MESSAGE))
    return Unauthorized(description=STALE_MESSAGE)


def forbidden(api: bool = False) -> Forbidden:
    """The 403 to raise for a login that ``login_required``'s ``allow`` turns away: JSON for
    an API view or a request that wants JSON, else Werkzeug's page."""
    if api or wants_json():
        return Forbidden(response=_json(403, "forbidden", FORBIDDEN_MESSAGE))
    return Forbidden()


def refuse_cross_site(environ: dict[str, Any], forwarded_host: str | None) -> Forbidden:
    """Logs the refusal of the current request (at most once a minute for each reason),
    sends ``request_refused`` and gives the 403 to raise. ``forwarded_host`` is the
    X-Forwarded-Host header as it arrived, before the extension kept only what a trusted
    proxy set."""
    origin, site = environ.get("HTTP_ORIGIN"), environ.get("HTTP_SEC_FETCH_SITE")
    kind, reason = _reason(origin, site)
    if kind == "Sec-Fetch-Site":
        context = f"Origin {_short(origin)}"  # the origin to trust, where it should pass
    else:
        context = f"Host {_short(environ.get('HTTP_HOST'))}, X-Forwarded-Host {_short(forwarded_host)}"
    report(
        logging.WARNING,
        "cross-site request refused (403): %s %s: %s; %s. %s",
        _short(str(environ.get("REQUEST_METHOD", ""))),
        _short(request.path),
        reason,
        context,
        REMEDY,
        limit=CROSS_SITE[kind],
    )
    notify(request_refused, reason="cross_site")
    text = (
        f"Cross-site request refused. {reason[0].upper()}{reason[1:]}. If it should pass, the site's "
        f"operator can trust its origin ({PREFIX}TRUSTED_ORIGINS), exempt the view, or set up "
        "ProxyFix behind a proxy; the server's log has the details."
    )
    return Forbidden(description=text, response=_answer(403, "cross-site request refused", text))


def _reason(origin: str | None, site: str | None) -> tuple[str, str]:
    """What decided, as the kind of reason (a key of ``CROSS_SITE``) and a sentence."""
    if site is not None:
        return "Sec-Fetch-Site", (
            f"the browser sent it from another page than this site's own (Sec-Fetch-Site {_short(site)})"
        )
    own = _own_origin()
    reason = f"its Origin {_short(origin)} is not this site's own origin {_short(own)}"
    normal = normalize_origin(origin) if origin is not None else None
    if normal is not None and own is not None and normal.partition("://")[2] == own.partition("://")[2]:
        return (
            "scheme",
            f"{reason} (another scheme: a TLS proxy in front that the application does not listen to?)",
        )
    return "Origin", reason


def _short(value: str | None) -> str:
    return shown(value, SHOWN_IN_REFUSAL)


def _answer(status: int, error: str, text: str) -> flask.Response:
    """The refusal's answer: JSON where the request wants it, else an HTML page."""
    if wants_json():
        return _json(status, error, text)
    title = HTTP_STATUS_CODES[status]
    body = f"<!doctype html>\n<title>{status} {title}</title>\n<h1>{title}</h1>\n<p>{escape(text)}</p>\n"
    return flask.Response(body, status, content_type="text/html; charset=utf-8")


def _json(status: int, error: str, text: str) -> flask.Response:
    return flask.Response(
        json.dumps({"error": error, "message": text}), status, content_type="application/json"
    )
