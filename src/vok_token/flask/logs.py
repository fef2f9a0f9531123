"""The warnings the extension logs (logger ``"vok_token"``), and how often.

A warning that a client's request can bring about again and again is throttled per process:
a token that no key verifies at most once a minute, HTTPS seen as plain HTTP once. A value
from the request goes into a message only through ``shown``, which escapes and shortens it.
"""

from __future__ import annotations

import logging
import threading
from time import monotonic, time
from typing import Any, Final

import jwt

from vok_token.flask.parsers import PREFIX
from vok_token.token import FlaskToken

__all__ = ["logger", "shown"]

#: The extension's logger.
logger: Final = logging.getLogger("vok_token")

#: The longest piece of a request value that goes into a log line.
SHOWN_CHARACTERS: Final = 200


class Throttle:
    """Lets a message through at most once every ``interval`` seconds in this process, or
    once at all with ``interval=None``, counting the ones it holds back."""

    __slots__ = ("_held", "_last", "_lock", "interval")

    def __init__(self, interval: float | None) -> None:
        self.interval = interval
        self._last: float | None = None
        self._held = 0
        self._lock = threading.Lock()

    def due(self) -> bool:
        """Whether a message would go through now (a hint: ``claim`` decides)."""
        last = self._last
        return last is None or (self.interval is not None and monotonic() - last >= self.interval)

    def claim(self) -> bool:
        """True, once, for the caller that may log now."""
        return self.take() is not None

    def take(self) -> int | None:
        """For the caller that may log now, the number of messages held back since the last
        one went through; None for every other caller."""
        with self._lock:
            if not self.due():
                self._held += 1
                return None
            self._last = monotonic()
            held, self._held = self._held, 0
            return held

    def reset(self) -> None:
        """Starts afresh, as in a new process."""
        with self._lock:
            self._last = None
            self._held = 0


KEY_MISMATCH: Final = Throttle(60.0)
PLAIN_HTTP: Final = Throttle(None)
TOSSED_COOKIE: Final = Throttle(60.0)
STORE_FAILED: Final = Throttle(60.0)


def shown(value: str | None, limit: int = SHOWN_CHARACTERS) -> str:
    """A request value for a log line: quoted with control characters escaped (no CR or LF
    reaches the log), cut to ``limit`` characters; ``(none)`` for a missing one."""
    if value is None:
        return "(none)"
    if len(value) <= limit:
        return repr(value)
    return f"{value[:limit]!r}... ({len(value)} characters)"


# -- a token that no key verifies ----------------------------------------------------------------


def note_unverified_token(token_class: type[FlaskToken], token: str, kind: str) -> None:
    """Warns, at most once a minute, when ``token`` (a cookie that the class's reader refused)
    is a well-formed HS512 token of this issuer and kind, not expired and not logged out,
    that no key of the ring verifies: a token signed with another ring, as by a worker that
    made its own keys.

    The unverified header and claims only decide whether to warn; nothing else reads them.
    """
    if not token or not KEY_MISMATCH.due() or not _signed_elsewhere(token_class, token, kind):
        return
    if KEY_MISMATCH.claim():
        logger.warning(
            "a %s cookie of this issuer (%r) is verified by no key of %sKEYS, so its request "
            "counts as logged out. If this repeats, the processes that serve this application do "
            "not share their keys: every worker must get the same %sKEYS (from the environment, "
            "FLASK_%sKEYS with app.config.from_prefixed_env(), or a secret store), never keys "
            "made when the application starts (secrets.token_urlsafe() gives each worker its "
            "own). A key removed from the ring does the same to the tokens it signed. (Logged at "
            "most once a minute.)",
            kind,
            token_class.ISSUER_ID,
            PREFIX,
            PREFIX,
            PREFIX,
        )


def _signed_elsewhere(token_class: type[FlaskToken], token: str, kind: str) -> bool:
    try:
        header = jwt.get_unverified_header(token)
        claims: Any = jwt.decode(token, options={"verify_signature": False})
    except jwt.PyJWTError:
        return False  # not a token at all
    if header.get("alg") != "HS512" or not isinstance(claims, dict):
        return False
    if claims.get("iss") != token_class.ISSUER_ID or claims.get("name") != kind:
        return False
    expiry = claims.get("exp")
    if not isinstance(expiry, (int, float)) or isinstance(expiry, bool) or expiry <= time():
        return False  # expired: that explains the refusal
    root = token_class.get_root_header_token()
    if isinstance(root, dict) and root and not root.get("login", True):
        return False  # logged out
    for key in token_class.keys:
        try:
            jwt.decode(token, key, algorithms=["HS512"], options={"verify_exp": False})
        except jwt.PyJWTError:
            continue
        return False  # a key verifies it (the ring changed meanwhile)
    return True


# -- a token cookie sent twice ------------------------------------------------------------------


def note_tossed_cookie(name: str, count: int) -> None:
    """Warns, at most once a minute, about a request carrying ``count`` cookies of the token
    cookie ``name``: another host under the domain may have set one (cookie tossing)."""
    if TOSSED_COOKIE.claim():
        logger.warning(
            "a request carries %d cookies named %r: another host under the domain may have set "
            "one (cookie tossing); that token counts as absent. (Logged at most once a minute.)",
            count,
            name,
        )


# -- HTTPS seen as HTTP ----------------------------------------------------------------------------


def note_plain_http_behind_proxy(environ: dict[str, Any]) -> None:
    """Warns, once per process, about a request seen as plain HTTP whose nearest proxy says
    (``X-Forwarded-Proto``) it came over HTTPS: a TLS proxy in front that the app does not
    listen to, so its cookies lose ``Secure``."""
    forwarded = str(environ.get("HTTP_X_FORWARDED_PROTO", ""))
    if forwarded.rsplit(",", 1)[-1].strip().lower() != "https" or not PLAIN_HTTP.claim():
        return
    logger.warning(
        "a request came over plain HTTP with X-Forwarded-Proto %s: this application sits behind "
        "a proxy that ends TLS and does not read that header, so it sees HTTP. Its cookies go "
        "without Secure (%sCOOKIE_SECURE = None) and an older browser's Origin is not taken as "
        "its own. Wrap it in Werkzeug's ProxyFix, as many hops as proxies in front: "
        "app.wsgi_app = ProxyFix(app.wsgi_app, x_proto=1) (from werkzeug.middleware.proxy_fix); "
        "or set %sCOOKIE_SECURE = True where every request comes over HTTPS. (Logged once.)",
        shown(forwarded),
        PREFIX,
        PREFIX,
    )
