"""Signals (blinker, as Flask's own): connect a receiver to log, count or audit logins.

Each is sent with the application as its sender::

    from vok_token.flask import user_logged_in

    @user_logged_in.connect_via(app)
    def audit(app, user):
        app.logger.info("login: %s", user.id)

A receiver runs inside the request, before the response leaves: keep it short.
"""

from __future__ import annotations

from typing import Any, Final

from blinker import NamedSignal, Namespace

from vok_token.flask.state import current_flask_app

__all__ = ["login_confirmed", "request_refused", "token_refreshed", "user_logged_in", "user_logged_out"]

_signals: Final = Namespace()

user_logged_in: Final[NamedSignal] = _signals.signal(
    "vok-token-user-logged-in",
    doc="Sent by ``tokens.login``, with ``user``: the CurrentUser now logged in.",
)
user_logged_out: Final[NamedSignal] = _signals.signal(
    "vok-token-user-logged-out",
    doc="Sent by ``tokens.logout``, with ``user``: the CurrentUser the request had before "
    "(the anonymous user where it had none).",
)
login_confirmed: Final[NamedSignal] = _signals.signal(
    "vok-token-login-confirmed",
    doc="Sent by ``tokens.confirm_login``, with ``user``: the CurrentUser whose login is fresh again.",
)
token_refreshed: Final[NamedSignal] = _signals.signal(
    "vok-token-token-refreshed",
    doc="Sent when a response carries an access token renewed from the refresh token, with "
    "``user``: the CurrentUser as the user loader gave them.",
)
request_refused: Final[NamedSignal] = _signals.signal(
    "vok-token-request-refused",
    doc="Sent when the extension turns a request away, with ``reason``: ``'cross_site'`` "
    "(403 before the view), ``'unauthenticated'`` (no user: the unauthorized answer), "
    "``'stale'`` (a login not fresh where the view needs a fresh one) or ``'forbidden'`` "
    "(``login_required``'s ``allow`` said no: 403).",
)


def notify(signal: NamedSignal, **kwargs: Any) -> None:
    """Sends ``signal`` from the current app where a receiver listens (a send to no one costs
    about a microsecond, in every request that refreshes or is refused)."""
    if signal.receivers:
        signal.send(current_flask_app(), **kwargs)
