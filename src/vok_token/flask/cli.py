"""``flask vok-token``: the extension's commands, registered on every app it serves.

``flask vok-token check`` prints the app's effective ``VOK_TOKEN_`` settings, each with where
it came from, then asks the store once and prints its answer, the facts it gave about its
server and its warnings. It exits with ``ANSWERED`` (0) when the store answers without
warnings or the app has none, ``NO_ANSWER`` (1) when it does not answer and ``WARNED`` (2)
when it answers with warnings.

``flask vok-token logins USER`` prints the user's logins, ``flask vok-token end-logins USER
[--keep LOGIN_ID]`` ends them and says how many ended; both exit with ``NO_ANSWER`` (1) when
the store does not answer or the app lists no logins. ``flask vok-token new-key`` prints a
new random key for ``VOK_TOKEN_KEYS``.

Nothing secret is printed: the keys show as their number and lengths, the store as its URL
without a password, and every value goes through ``hidden``, which also leaves out the
keys and the password of the store's URL wherever they turn up.
"""

from __future__ import annotations

import json
import os
import secrets as random_keys
from collections.abc import Mapping, Sequence
from typing import Any, Final, NoReturn

import click
from flask.cli import AppGroup

from vok_token.flask import config, login_flow
from vok_token.flask.config import CLASS_SETTINGS, PREFIX, SETTINGS, Setting
from vok_token.flask.health import hidden, url_secrets
from vok_token.flask.registry import Login, printable
from vok_token.flask.state import AppState, current_app_state, current_flask_app
from vok_token.store import StoreError

__all__ = ["ANSWERED", "NO_ANSWER", "WARNED", "group"]

ANSWERED: Final = 0
NO_ANSWER: Final = 1
WARNED: Final = 2

#: The prefix of the environment variables that ``app.config.from_prefixed_env()`` reads.
ENVIRONMENT_PREFIX: Final = "FLASK_"
#: The longest value the settings table shows.
VALUE_CHARACTERS: Final = 60

#: The longest user id the commands print.
USER_CHARACTERS: Final = 80
#: How the commands print a time: in UTC, to the second.
TIME_FORMAT: Final = "%Y-%m-%d %H:%M:%S"

group = AppGroup(
    "vok-token", help="The vok-token extension: check the settings and the store, list and end logins."
)


@group.command("check")
@click.pass_context
def check(context: click.Context) -> None:
    """Print the settings and ask the store once.

    Exits 1 when the store does not answer, 2 when it answers with warnings.
    """
    app, state = current_flask_app(), current_app_state()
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


@group.command("logins")
@click.argument("user")
@click.pass_context
def logins(context: click.Context, user: str) -> None:
    """Print the logins of USER, newest first.

    Exits 1 when the store does not answer or the app lists no logins.
    """
    try:
        found = login_flow.logins(current_app_state(), user)
    except (StoreError, RuntimeError, ValueError) as error:
        _fail(context, error, "no logins listed")
    if not found:
        click.echo(f"No logins of {_user(user)}.")
        return
    click.echo(table(("Login", "Began (UTC)", "Renewed (UTC)", "Device", "Address", "Apps"), _rows(found)))


@group.command("end-logins")
@click.argument("user")
@click.option("--keep", metavar="LOGIN_ID", help="The id of a login to leave as it is.")
@click.pass_context
def end_logins(context: click.Context, user: str, keep: str | None) -> None:
    """End every login of USER (but --keep) at every app, worker and host.

    Exits 1 when the store does not answer or the app lists no logins.
    """
    try:
        count = login_flow.end_logins(current_app_state(), user, keep)
    except (StoreError, RuntimeError, ValueError) as error:
        _fail(context, error, "not every login ended")
    click.echo(f"Ended {count} login{'' if count == 1 else 's'} of {_user(user)}.")


@group.command("new-key")
def new_key() -> None:
    """Print a new random key for VOK_TOKEN_KEYS (86 characters)."""
    click.echo(random_keys.token_urlsafe(64))


def _rows(found: Sequence[Login]) -> list[tuple[str, ...]]:
    """The table's rows: every value printable, whatever the store held."""
    return [
        (
            printable(login.id, 22),
            login.began.strftime(TIME_FORMAT),
            login.renewed.strftime(TIME_FORMAT),
            printable(login.device, 80),
            printable(login.address, 64),
            printable(", ".join(login.apps), 200),
        )
        for login in found
    ]


def _user(user: str) -> str:
    return printable(user, USER_CHARACTERS) or "(unprintable)"


def _fail(context: click.Context, error: Exception, consequence: str) -> NoReturn:
    """Says what went wrong, without the store's password, and exits with ``NO_ANSWER``."""
    secrets = url_secrets(current_flask_app().config.get(PREFIX + config.STORE.name))
    if isinstance(error, StoreError):
        message = (
            f"The store did not answer: {hidden(str(error), secrets)}; {consequence}. "
            f"Start its server or fix {PREFIX}STORE."
        )
    else:
        message = hidden(str(error), secrets, 300)
    click.echo(message, err=True)
    context.exit(NO_ANSWER)
