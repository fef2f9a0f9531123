"""What an app must have before it serves: checked at its first request, once views,
blueprints and the user loader have all been registered.

A missing piece stops that first request (and every one after it, until it is fixed) with an
error naming it, rather than a 500 on some later request: an hour later, when the first
access token runs out and no user loader is there to renew it, or on the first logged-out
page, when the login view's endpoint does not exist.

The warning about logouts kept in this process's memory waits for the first request too: by
then a test fixture has set ``TESTING`` on the app its factory made, and an app that is made
but never serves (the reloader's parent under ``flask run --debug``) says nothing.
"""

from __future__ import annotations

import difflib

import flask

from vok_token.flask import config
from vok_token.flask.config import PREFIX, TokenConfigError
from vok_token.flask.login_records import warn_memory_store
from vok_token.flask.parsers import process_store
from vok_token.flask.state import AppState

__all__ = ["check_first_request"]


def check_first_request(app: flask.Flask, state: AppState) -> None:
    """Raises RuntimeError for a missing user loader where the app needs one, and
    TokenConfigError for a ``VOK_TOKEN_LOGIN_VIEW`` or ``VOK_TOKEN_REAUTH_VIEW`` that names no
    endpoint of the app; warns
    of the memory store in an app served outside testing and debug mode (one process)."""
    with state.lock:
        if state.checked:
            return
        options = state.options
        # What asks the user loader, and the setting that turns it off.
        askers = [
            (asker, setting)
            for asker, setting, on in (
                ("the implicit refresh", config.IMPLICIT_REFRESH, options[config.IMPLICIT_REFRESH]),
                ("the refresh view", config.REFRESH_VIEW, state.refresh_url is not None),
                (
                    "the check of every request",
                    config.CHECK_EVERY_REQUEST,
                    options[config.CHECK_EVERY_REQUEST],
                ),
            )
            if on
        ]
        if state.callbacks.user_loader is None and askers:
            needs = " and ".join(asker for asker, _ in askers)
            verb = "asks" if len(askers) == 1 else "ask"
            off = " and ".join(f"{PREFIX}{setting.name} = False" for _, setting in askers)
            raise RuntimeError(
                f"The app {app.name!r} has no user loader, which {needs} {verb} for the user's "
                "rights (or to refuse them). Decorate one with @tokens.user_loader, returning "
                f"(acl, profile), (None, None) for no rights, or None to refuse; or set {off}."
            )
        for setting, what, example in (
            (config.LOGIN_VIEW, "the login view", "login"),
            (config.REAUTH_VIEW, "the view that confirms the password", "reauth"),
        ):
            view = options[setting]
            if view is not None and not view.startswith("/") and view not in app.view_functions:
                close = difflib.get_close_matches(view, list(app.view_functions), n=1)
                hint = f" (did you mean {close[0]!r}?)" if close else ""
                raise TokenConfigError(
                    f"{PREFIX}{setting.name} = {view!r} is no endpoint of the app {app.name!r}{hint}. "
                    f"Set it to {what}'s endpoint ('{example}', or 'auth.{example}' in a blueprint) or "
                    f"its path ('/{example}')."
                )
        if options[config.STORE] is process_store() and not (app.testing or app.debug):
            warn_memory_store(app.name)
        state.checked = True
