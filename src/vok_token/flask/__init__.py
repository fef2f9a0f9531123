"""Flask integration: a current user, ``login_required``, implicit refresh and safe defaults.

``TokenManager`` builds on the public class methods of :class:`vok_token.token.FlaskToken`
and nothing else. Each application gets a subclass of its own (``manager.token_class``),
configured from ``app.config`` under the ``VOK_TOKEN_`` prefix, so two applications in one
process never share keys or lifetimes, even when one manager serves both::

    tokens = TokenManager()

    @tokens.user_loader
    def load_user(user_id, token_info):
        return acl, profile  # or None: the refresh is refused

    def create_app():
        app = flask.Flask(__name__)
        app.config.from_prefixed_env()  # FLASK_VOK_TOKEN_KEYS: the same in every worker
        tokens.init_app(app)
        return app

One module per job, each importing only modules listed before it (none imports the
manager but this package):

- ``names``: ``PREFIX`` and the extension's key;
- ``logging`` (the warnings), ``domains`` (the root domain, pinned or checked against the Public
  Suffix List), ``cross_site`` (the cross-site check), ``proxy`` (a trusted proxy's
  ``X-Forwarded-Host``), ``urls`` (``safe_next``), ``cookie_header`` (the header cookies read);
- the settings: ``parsers`` and ``config`` (the settings table); on them ``cookies``
  (attributes and name prefixes), ``mail_links`` (``external_url`` for mail) and ``health`` (the
  store asked at start and by probes);
- the stores' glue: ``login_records`` (logouts and logins begun, recorded in the store),
  ``logins`` (login ids and the marker of the current login), ``registry`` (each user's logins,
  listed in the store);
- ``token_cache``: the tokens each app's token class verified, remembered per worker;
- ``state``: what the manager keeps for each app, and the callbacks it shares with them;
- the request: ``user`` (``current_user``, in views and templates), ``signals``;
- what views and commands call: ``refusals`` (a refusal that explains itself),
  ``decorators`` (and the answers to a request they turn away), ``login_flow`` (login,
  logout, ``confirm_login``, a user's logins ended), ``first_request`` (the checks of an app's
  first request), ``reset`` (password reset), ``throttle`` (login attempts counted in the store,
  ``LoginThrottle``), ``cli`` (``flask vok-token check``) and ``testing``;
- ``manager`` (``TokenManager``): the hooks on every request, and the API, which hands each
  call on to the modules above.

What the extension adds to every request, and why, is described in the documentation.
"""

from __future__ import annotations

try:
    import vok_engine  # noqa: F401  (vok_token.token needs it; say how to get it)
except ModuleNotFoundError as error:  # pragma: no cover - exercised in a subprocess by the tests
    if error.name != "vok_engine":
        raise
    raise ModuleNotFoundError(
        "The application framework package vok_engine, which vok_token needs, is not installed. "
        "Install it, or where it is not available install the stand-in from a vok-token checkout: "
        "pip install ./stand-ins/vok_engine.",
        name="vok_engine",
    ) from error

from vok_token.flask.config import SETTINGS, Setting, TokenConfigError
from vok_token.flask.decorators import exempt, fresh_login_required, login_required
from vok_token.flask.health import Health
from vok_token.flask.logins import LoginEnded
from vok_token.flask.manager import TokenManager
from vok_token.flask.registry import Login
from vok_token.flask.signals import (
    login_confirmed,
    request_refused,
    token_refreshed,
    user_logged_in,
    user_logged_out,
)
from vok_token.flask.throttle import LoginThrottle, TooManyAttempts
from vok_token.flask.urls import safe_next
from vok_token.flask.user import CurrentUser, current_user

__all__ = [
    "SETTINGS",
    "CurrentUser",
    "Health",
    "Login",
    "LoginEnded",
    "LoginThrottle",
    "Setting",
    "TokenConfigError",
    "TokenManager",
    "TooManyAttempts",
    "current_user",
    "exempt",
    "fresh_login_required",
    "login_confirmed",
    "login_required",
    "request_refused",
    "safe_next",
    "token_refreshed",
    "user_logged_in",
    "user_logged_out",
]
