"""Logouts, and logins that began, recorded in a store, so that every worker and host refuses
a login after its logout.

A logout records each login id it finds (``vok_token.flask.logins``) in the app's store
(``VOK_TOKEN_STORE``) for the refresh token's lifetime (the access token's, where that is
longer), after which no token of that login verifies anyway.

Every refresh asks the store first: a refresh token copied before the logout is refused from
then on. Every request with a valid access token asks the store's watch of recent logouts
(``Store.watch``), which each process keeps in step with the store: an access token issued
before the logout is refused at its next request. A logout is watched for as long as such an
access token lives (its lifetime, and a minute for clocks that differ between hosts).

When the store does not answer (its server is down, too slow, or answers nonsense), or the
watch is not known to be in step with it, the question counts as unanswered: the request goes
on as anonymous (a public page still answers), the cookies stay for when the store is back,
and an error is logged, once a minute at most for each thing lost. A logout that cannot be recorded still expires
the browser's cookies; the error log names what stays usable.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable

from vok_token.flask.logging import STORE_FAILED, logger, report, shown
from vok_token.flask.names import PREFIX
from vok_token.store import MAX_TTL, Store, StoreError, Watch

__all__ = ["CLOCK_SKEW", "LoginRecords", "revoked_key", "store_failed"]

#: Seconds by which the clocks of the hosts that share a store may differ: a logout is watched
#: this much longer than an access token lives.
CLOCK_SKEW = 60


class LoginRecords:
    """The logouts of an app, and the logins that began, in ``store`` (None: not recorded, a
    logout ends the login in its browser only), each kept ``lifetime`` seconds and watched for
    ``access_lifetime`` seconds (and the clock skew)."""

    def __init__(self, store: Store | None, lifetime: int, access_lifetime: int) -> None:
        self.store = store
        self.ttl = float(min(lifetime, MAX_TTL))
        self.watched = min(float(access_lifetime + CLOCK_SKEW), self.ttl)
        self.watch: Watch | None = None if store is None else store.watch(_key(""))

    def close(self) -> None:
        """Stops keeping the watch in step."""
        if self.watch is not None:
            self.watch.close()

    def revoke(self, login_ids: Iterable[str], *, raising: bool = False) -> None:
        """Records the logout of each login; a store that does not answer is logged, or with
        ``raising``, raises ``StoreError``."""
        if self.store is None:
            return
        for login_id in sorted(login_ids):
            try:
                self.store.add(_key(login_id), self.ttl, watched=self.watched)
            except StoreError as error:
                if raising:
                    raise
                store_failed(
                    error,
                    "logout",
                    "a logout not recorded: copies of that login's tokens stay usable until "
                    "they expire, in browsers that also name its login id",
                )

    def begin(self, login_id: str) -> None:
        """Records that a login began (or, handed over, goes on), for as long as its tokens
        issued now live; a store that does not answer is logged (the login goes on)."""
        if self.store is None:
            return
        try:
            self.store.put(_key(login_id, "begun"), self.ttl)
        except StoreError as error:
            store_failed(
                error,
                "login",
                "a login not recorded: a logout where the browser holds none of its tokens "
                "(only its marker) will not end it at the other sites",
            )

    def has_begun(self, login_id: str) -> bool:
        """Whether a login of this id began (the store knows it); False when the store does
        not answer."""
        return (
            self._ask(
                self.store,
                _key(login_id, "begun"),
                "marker",
                "a logout that only its marker names not recorded",
            )
            is True
        )

    def is_revoked(self, login_id: str) -> bool | None:
        """Whether the login was logged out; None when the store did not answer."""
        return self._ask(self.store, _key(login_id), "refresh", "a refresh refused")

    def is_revoked_reading(
        self, login_id: str, map_key: str
    ) -> tuple[bool | None, Callable[[], dict[str, str]] | None]:
        """Whether the login was logged out, as ``is_revoked`` says, and a function that gives
        the fields of the map ``map_key``: asked in one round trip where the store can
        (``Store.contains_with_fields``); None for it where the store did not answer. For an
        app with a store only."""
        store = self.store
        assert store is not None, "only an app with a store lists logins"
        try:
            found, read = store.contains_with_fields(_key(login_id), map_key)
        except StoreError as error:
            store_failed(error, "refresh", "a refresh refused")
            return None, None
        return _yes_or_no(found, "refresh", "a refresh refused"), read

    def is_recently_revoked(self, login_id: str) -> bool | None:
        """Whether the login was logged out while an access token issued before could still
        live, as the watch kept in step in this process says; None when it is not in step."""
        return self._ask(
            self.watch,
            login_id,
            "access token",
            "an access token not checked (the request counts as logged out)",
        )

    def _ask(self, source: Store | Watch | None, key: str, lost: str, consequence: str) -> bool | None:
        """The yes or no of the store or its watch for ``key`` (no without a store); None,
        logged with its ``consequence``, when it does not answer or answers something else."""
        if source is None:
            return False
        try:
            answer = source.contains(key)
        except StoreError as error:
            store_failed(error, lost, consequence)
            return None
        return _yes_or_no(answer, lost, consequence)


def _yes_or_no(answer: object, lost: str, consequence: str) -> bool | None:
    """The store's answer where it is a yes or no; None, logged, where it is something else."""
    if not isinstance(answer, bool):
        store_failed(StoreError(f"contains answered {answer!r:.100}"), lost, consequence)
        return None
    return answer


def _key(login_id: str, event: str = "revoked") -> str:
    return f"{event}:{login_id}"


def revoked_key(login_id: str) -> str:
    """The store key that records the logout of ``login_id``."""
    return _key(login_id)


def store_failed(error: StoreError, lost: str, consequence: str) -> None:
    """Logs that the store did not answer, with what the request lost for it: "a refresh
    refused", "an access token not checked (the request counts as logged out)", "a logout
    not recorded", "a login not recorded", "a login's renewal not listed". At most once a minute for each thing ``lost`` (a
    key of ``STORE_FAILED``), with a count of the rest."""
    report(
        logging.ERROR,
        "the login store did not answer: %s; %s",
        shown(str(error)),
        consequence,
        limit=STORE_FAILED[lost],
    )


_warned_memory = False


def warn_memory_store(app_name: str) -> None:
    """Says once per process that logouts kept in memory hold in this process only."""
    global _warned_memory
    if _warned_memory:
        return
    _warned_memory = True
    logger.warning(
        "the app %r records logouts in this process's memory (%sSTORE = 'memory://'): "
        "a worker process of its own does not see them. With several worker processes set "
        "%sSTORE to 'sqlite:///vok_token.db' (the default: a file in the instance "
        "folder, for one machine) or 'redis://host:6379/0' (many hosts).",
        app_name,
        PREFIX,
        PREFIX,
    )
