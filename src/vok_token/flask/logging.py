"""What the extension logs (logger ``"vok_token"``), where it goes, and how often.

Every message goes through the one logger ``"vok_token"``. An application that configures
logging (handlers on the root logger or on ``"vok_token"``: ``logging.basicConfig()``,
``dictConfig``, gunicorn's ``--log-config``) gets each message once, through its handlers and
in its format. Where nothing is configured, ``ServerLog`` writes it where the server keeps
its own messages, with a timestamp: into gunicorn's error log (``--error-logfile``, standard
error by default) under gunicorn, else into the request's ``wsgi.errors`` (Werkzeug's server
under ``flask run``: standard error), and outside a request into standard error.

A message that a client's request can bring about again and again is throttled per process
(``LogLimit``): a cross-site refusal or a store error at most once a minute for each of its
kinds, with a count of the ones held back. A value from the request goes into a message only through ``shown``,
which escapes and shortens it.
"""

from __future__ import annotations

import logging
import sys
import threading
from time import monotonic, time
from typing import Any, Final, TextIO

import flask
import jwt

from vok_token import logger
from vok_token.flask.names import PREFIX
from vok_token.token import FlaskToken

__all__ = ["LogLimit", "ServerLog", "logger", "report", "shown"]


#: The longest piece of a request value that goes into a log line.
SHOWN_CHARACTERS: Final = 200

#: Each line as Flask's own default handler writes it, naming the logger.
LINE_FORMAT: Final = "[%(asctime)s] %(levelname)s in %(name)s: %(message)s"

#: The logger of gunicorn's error log, which has its handlers while gunicorn serves.
GUNICORN_ERROR_LOG: Final = "gunicorn.error"


class ServerLog(logging.Handler):
    """The handler of ``"vok_token"``: it writes a message where the server writes its own,
    unless the application's logging configuration takes it.

    The rule, for each message: where another handler would take it (on its logger, on
    ``"vok_token"`` or on the root logger, as far as it propagates), nothing; else, under
    gunicorn, gunicorn's error log handlers write it in gunicorn's format, the logger's name
    before the message, as their level and gunicorn's ``--log-level`` allow; else a line in
    ``LINE_FORMAT`` goes to the current request's ``wsgi.errors``, or outside a request to
    standard error. The decision is made anew for each message, so logging configured after
    the import takes over at once.
    """

    def __init__(self) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter(LINE_FORMAT))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            if self._taken_elsewhere(record):
                return
            server = _gunicorn_error_log()
            if server is not None:
                _hand_to(server, record)
                return
            stream = _error_stream()
            if stream is not None:
                stream.write(f"{self.format(record)}\n")
                stream.flush()
        except RecursionError:
            raise
        except Exception:  # noqa: BLE001  as logging's own handlers: handleError reports it
            self.handleError(record)

    def _taken_elsewhere(self, record: logging.LogRecord) -> bool:
        """Whether a handler other than this one is on the record's way up the loggers."""
        current: logging.Logger | None = logging.getLogger(record.name)
        while current is not None:
            if any(handler is not self for handler in current.handlers):
                return True
            if not current.propagate:
                return False
            current = current.parent
        return False


def _gunicorn_error_log() -> logging.Logger | None:
    """gunicorn's error logger where it has handlers (gunicorn serves), else None."""
    found = logging.Logger.manager.loggerDict.get(GUNICORN_ERROR_LOG)
    return found if isinstance(found, logging.Logger) and found.handlers else None


def _hand_to(server: logging.Logger, record: logging.LogRecord) -> None:
    """Has the server logger's handlers write ``record``, named after its logger."""
    if not server.isEnabledFor(record.levelno):
        return
    named = logging.makeLogRecord(record.__dict__)
    named.msg, named.args = f"{record.name}: {record.getMessage()}", ()
    for handler in list(server.handlers):
        if named.levelno >= handler.level:
            handler.handle(named)


def _error_stream() -> TextIO | None:
    """The current request's ``wsgi.errors``, or outside a request standard error."""
    if flask.has_request_context():
        stream = flask.request.environ.get("wsgi.errors")
        if stream is not None:
            return stream  # type: ignore[no-any-return]
    return sys.stderr


#: The handler that ``"vok_token"`` has from the import on.
SERVER_LOG: Final = ServerLog()
logger.addHandler(SERVER_LOG)


class LogLimit:
    """Lets a message through at most once every ``interval`` seconds in this process, or
    once at all with ``interval=None``, counting the ones it holds back; ``counted`` names
    them in the message that reports the count."""

    __slots__ = ("_held", "_last", "_lock", "counted", "interval")

    def __init__(self, interval: float | None, counted: str = "messages") -> None:
        self.interval = interval
        self.counted = counted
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


KEY_MISMATCH: Final = LogLimit(60.0)
PLAIN_HTTP: Final = LogLimit(None)
SECURE_OVER_HTTP: Final = LogLimit(None)
TOSSED_COOKIE: Final = LogLimit(60.0)
#: A limit for each thing a store that does not answer costs (``login_records``): an error
#: that comes on every request must not hide a rarer one, such as a logout not recorded.
STORE_FAILED: Final = {
    lost: LogLimit(60.0, "store errors of this kind")
    for lost in ("access token", "refresh", "logout", "login", "marker", "renewal")
}
#: A limit for each reason a request is refused as cross-site.
CROSS_SITE: Final = {
    reason: LogLimit(60.0, "cross-site refusals for this reason")
    for reason in ("Sec-Fetch-Site", "Origin", "scheme")
}


def report(level: int, message: str, *args: object, limit: LogLimit | None = None) -> bool:
    """Logs ``message % args`` at ``level`` (``logging.WARNING``, ``logging.ERROR``) through
    the extension's logger, and says whether it did.

    With a ``limit``, only when the limit lets it through; the count of messages it held
    back since the last one is added to the line.
    """
    if limit is not None:
        held = limit.take()
        if held is None:
            return False
        if held:
            message = f"{message} ({held} more {limit.counted} since the last report)"
    logger.log(level, message, *args, stacklevel=2)
    return True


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
        "a proxy that ends TLS and does not read that header, so it sees HTTP: an older "
        "browser's Origin is not taken as its own, and in debug or testing mode (%sCOOKIE_SECURE "
        "= None) its cookies go without Secure. Wrap it in Werkzeug's ProxyFix, as many hops as "
        "proxies in front: app.wsgi_app = ProxyFix(app.wsgi_app, x_proto=1) (from "
        "werkzeug.middleware.proxy_fix). (Logged once.)",
        shown(forwarded),
        PREFIX,
    )


def note_secure_cookies_over_http(environ: dict[str, Any]) -> None:
    """Warns, once per process, about a request over plain HTTP, with no proxy saying it came
    over HTTPS, to an app whose cookies are Secure: browsers keep none of them (but on
    localhost), so no login lasts."""
    if "HTTP_X_FORWARDED_PROTO" in environ or not SECURE_OVER_HTTP.claim():
        return
    logger.warning(
        "a request came over plain HTTP, but the application's cookies are Secure (%sCOOKIE_SECURE, "
        "True by default outside debug and testing mode): browsers other than on localhost keep "
        "none of them, so every login is lost at once. Serve it over HTTPS (behind a TLS proxy, "
        "wrap it in ProxyFix(app.wsgi_app, x_proto=1)); develop with flask run --debug; or set "
        "%sCOOKIE_SECURE = False, knowing that over plain HTTP any host under the root domain can "
        "log a browser in as another user. (Logged once.)",
        PREFIX,
        PREFIX,
    )
