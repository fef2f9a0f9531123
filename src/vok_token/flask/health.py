"""Whether an app's store answers: asked once when the app starts, and whenever a probe asks.

``check_store_at_start`` runs in ``init_app``. A store that does not answer stops it with a
TokenConfigError, as a missing key does, unless ``VOK_TOKEN_STORE_REQUIRED = False`` lets the
app start without it (the error logged). The warnings of the store's report are logged.
``store_health`` answers a readiness probe (``tokens.health()``) and never raises for a store
that does not answer.

A text from the store goes out only through ``hidden``: the password of the store's URL
left out (a server may repeat what it was sent), control characters escaped, cut short.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Mapping
from typing import Any, Final
from urllib.parse import parse_qs, unquote, urlsplit

from vok_token.flask import config
from vok_token.flask.config import PREFIX, Options, TokenConfigError
from vok_token.flask.logging import logger
from vok_token.store import Store, StoreError

__all__ = ["Health", "check_store_at_start", "hidden", "store_health", "url_secrets"]

#: The longest text from the store that goes into a message.
SHOWN_CHARACTERS: Final = 300


@dataclasses.dataclass(frozen=True, slots=True)
class Health:
    """What ``tokens.health()`` found: whether the app's store answers.

    It serves a readiness probe. ``flask.jsonify`` turns it into JSON.
    """

    #: True when the store answered, or the app has none.
    ok: bool
    #: The store's URL without a password, as messages name it; None where the app has none.
    store: str | None
    #: Seconds the store's answer took, there and back; None where it did not answer.
    latency: float | None = None
    #: Why the store did not answer; None where it answered.
    error: str | None = None
    #: Settings of the store's server under which it may lose logouts, each with its remedy.
    warnings: tuple[str, ...] = ()


def store_health(store: Store | None, secrets: Iterable[str] = ()) -> Health:
    """Asks ``store`` once (``Store.check``), as long as its timeout lets it wait. A store
    that does not answer gives ``ok=False`` and the error; no store gives ``ok=True``."""
    if store is None:
        return Health(ok=True, store=None)
    secrets = tuple(secrets)
    try:
        report = store.check()
    except StoreError as error:
        return Health(ok=False, store=hidden(store.url, secrets), error=hidden(str(error), secrets))
    return Health(
        ok=True,
        store=hidden(report.url, secrets),
        latency=report.latency,
        warnings=tuple(hidden(warning, secrets) for warning in report.warnings),
    )


def check_store_at_start(app_name: str, app_config: Mapping[str, Any], options: Options) -> None:
    """Asks the app's store once, in ``init_app``. A store that does not answer raises
    TokenConfigError naming it, the error and the remedy; with ``VOK_TOKEN_STORE_REQUIRED =
    False`` the error is logged instead. The store's warnings are logged. No store: nothing
    to ask."""
    health = store_health(options[config.STORE], url_secrets(app_config.get(PREFIX + config.STORE.name)))
    if not health.ok:
        problem = (
            f"the store of the app {app_name!r}, {health.store}, does not answer: "
            f"{(health.error or '').rstrip('.')}. "
            f"Start its server or fix {PREFIX}STORE"
        )
        if options[config.STORE_REQUIRED]:
            raise TokenConfigError(
                f"The store of the app {app_name!r}, {health.store}, does not answer: "
                f"{(health.error or '').rstrip('.')}. Start its server or fix {PREFIX}STORE; or set "
                f"{PREFIX}STORE_REQUIRED = False to start without it, renewing no access token until "
                "it answers."
            )
        logger.error(
            "%s. The app starts without it (%sSTORE_REQUIRED = False): no access token is renewed "
            "from a refresh token until it answers, so its users are logged out as their access "
            "tokens run out",
            problem,
            PREFIX,
        )
    for warning in health.warnings:
        logger.warning("the store of the app %r, %s: %s", app_name, health.store, warning)


def url_secrets(value: object) -> tuple[str, ...]:
    """The password that a store URL carries (as written and decoded; also a ``password=``
    of its query, which redis-py reads), for ``hidden`` to leave out; none for a store object."""
    if not isinstance(value, str):
        return ()
    try:
        parts = urlsplit(value.strip())
        found = [parts.password or "", *parse_qs(parts.query).get("password", [])]
    except ValueError:
        return ()
    return tuple({form for secret in found if secret for form in (secret, unquote(secret))})


def hidden(text: str, secrets: Iterable[str] = (), limit: int = SHOWN_CHARACTERS) -> str:
    """``text`` for a message: each of ``secrets`` replaced by ``***``, control characters
    escaped (no CR or LF starts a line of its own), cut to ``limit`` characters."""
    for secret in sorted(secrets, key=len, reverse=True):
        if secret:
            text = text.replace(secret, "***")
    text = "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"
