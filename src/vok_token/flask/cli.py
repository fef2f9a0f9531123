"""``flask vok-token``: the extension's commands, registered on every app it serves.

``flask vok-token check`` prints the app's effective ``VOK_TOKEN_`` settings, each with where
it came from, then asks the store once and prints its answer, the facts it gave about its
server and its warnings. It exits with ``ANSWERED`` (0) when the store answers without
warnings or the app has none, ``NO_ANSWER`` (1) when it does not answer and ``WARNED`` (2)
when it answers with warnings.

Nothing secret is printed: the keys show as their number and lengths, the store as its URL
without a password, and every value goes through ``hidden``, which also leaves out the
keys and the password of the store's URL wherever they turn up.
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sequence
from typing import Any, Final

import click
from flask.cli import AppGroup

from vok_token.flask import config
from vok_token.flask.config import CLASS_SETTINGS, PREFIX, SETTINGS, Setting
from vok_token.flask.health import hidden, url_secrets
from vok_token.flask.state import AppState, current_flask_app, current_state
from vok_token.store import StoreError

__all__ = ["ANSWERED", "NO_ANSWER", "WARNED", "group"]

ANSWERED: Final = 0
NO_ANSWER: Final = 1
WARNED: Final = 2

#: The prefix of the environment variables that ``app.config.from_prefixed_env()`` reads.
ENVIRONMENT_PREFIX: Final = "FLASK_"
#: The longest value the settings table shows.
VALUE_CHARACTERS: Final = 60

group = AppGroup("vok-token", help="The vok-token extension: check the settings and the store.")


@group.command("check")
@click.pass_context
def check(context: click.Context) -> None:
    """Print the settings and ask the store once.

    Exits 1 when the store does not answer, 2 when it answers with warnings.
    """
    app, state = current_flask_app(), current_state()
    keys = state.token_class.keys
    secrets = (
        *url_secrets(app.config.get(PREFIX + config.STORE.name)),
        *(key if isinstance(key, str) else key.decode("latin-1") for key in keys),
    )
    rows = [
        (
            PREFIX + setting.name,
            hidden(setting_value(setting, state), secrets, VALUE_CHARACTERS),
            setting_source(setting, app.config, os.environ),
        )
        for setting in SETTINGS
    ]
    click.echo(table(("Setting", "Value", "From"), rows))
    click.echo()
    store = state.options[config.STORE]
    if store is None:
        click.echo(f"No store ({PREFIX}STORE = None): a logout ends the login in its own browser only.")
        return
    url = hidden(store.url, secrets)
    try:
        report = store.check()
    except StoreError as error:
        click.echo(table(("Store", url), [("answer", f"none: {hidden(str(error), secrets)}")]))
        click.echo(f"\nThe store does not answer: start its server or fix {PREFIX}STORE.")
        context.exit(NO_ANSWER)
    answers = [
        ("answer", f"in {report.latency * 1000:.3g} ms"),
        *((hidden(str(name), secrets), hidden(str(value), secrets)) for name, value in report.facts.items()),
        *(("warning", hidden(warning, secrets)) for warning in report.warnings),
    ]
    click.echo(table(("Store", url), answers))
    if report.warnings:
        count = len(report.warnings)
        click.echo(
            f"\nThe store answers, with {count} warning{'s' if count > 1 else ''}: see the remedies above."
        )
        context.exit(WARNED)
    click.echo("\nThe store answers.")


def setting_value(setting: Setting[Any], state: AppState) -> str:
    """The value the app works with, as Python writes it; the keys as their number and sizes,
    the store as its URL."""
    if setting is config.KEYS:
        sizes = [len(key.encode() if isinstance(key, str) else key) for key in state.token_class.keys]
        return f"{len(sizes)} key{'s' if len(sizes) != 1 else ''}: {', '.join(map(str, sizes))} bytes"
    if setting is config.STORE:
        store = state.options[config.STORE]
        return "None" if store is None else store.url
    value = getattr(state.token_class, setting.name) if setting in CLASS_SETTINGS else state.options[setting]
    if isinstance(value, frozenset):
        value = sorted(value)
    return repr(value)


def setting_source(setting: Setting[Any], app_config: Mapping[str, Any], environ: Mapping[str, str]) -> str:
    """Where the value came from: the default, ``app.config``, or the environment variable that
    ``app.config.from_prefixed_env()`` read it from (the value it gives is still the one there)."""
    name = PREFIX + setting.name
    if name not in app_config:
        return "default"
    variable = ENVIRONMENT_PREFIX + name
    if variable in environ and app_config[name] == _loaded(environ[variable]):
        return f"environment {variable}"
    if any(given.startswith(f"{variable}__") for given in environ):
        return f"app.config and environment {variable}__*"
    return "app.config"


def _loaded(value: str) -> Any:
    """A variable's value as ``from_prefixed_env`` puts it in ``app.config``: JSON, else text."""
    try:
        return json.loads(value)
    except ValueError:
        return value


def table(headings: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    """Columns as wide as their widest cell, under a line of dashes, as ``flask routes`` prints."""
    widths = [max(len(row[column]) for row in (headings, *rows)) for column in range(len(headings))]
    lines = [headings, ["-" * width for width in widths], *rows]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(line, widths, strict=True)).rstrip()
        for line in lines
    )
