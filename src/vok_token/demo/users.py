"""The demo's users: hashed passwords, session numbers, access-control lists and profiles,
kept in memory; and the limit on failed logins."""

from __future__ import annotations

import collections
import dataclasses
import math
import secrets
import threading
import time
from collections.abc import Callable
from typing import Any

from vok_engine import Acl
from werkzeug.security import check_password_hash, generate_password_hash


@dataclasses.dataclass
class User:
    user_id: str
    password_hash: str
    rules: list[list[str]]
    profile: dict[str, Any]
    #: Goes into every token of a login; bumped when the password changes, so that the
    #: refresh tokens and handoff links made before are refused.
    session: int = 1
    confirmed: bool = False

    @property
    def acl(self) -> Acl:
        return Acl(self.rules)

    @property
    def apps(self) -> list[str]:
        """The sites this user may open, in the order of the rules."""
        return list(dict.fromkeys(resource.split("/")[0] for resource, _ in self.rules))


def allows(acl: Acl, resource: str, permission: str) -> bool:
    """Whether a rule of the list grants ``permission`` on ``resource``.

    A rule's resource is a name or a prefix ending in ``/*``; its permission is a name or ``*``.
    """
    for rule_resource, rule_permission in acl.get_display_data()["content"]:
        if rule_permission not in ("*", permission):
            continue
        if rule_resource == resource or (
            rule_resource.endswith("/*") and resource.startswith(rule_resource[:-1])
        ):
            return True
    return False


def may_open(acl: Acl, site: str) -> bool:
    """Whether an access-control list admits a site (any right on a resource of the site)."""
    return any(resource.split("/")[0] == site for resource, _ in acl.get_display_data()["content"])


class UserStore:
    def __init__(self, password: str) -> None:
        password_hash = generate_password_hash(password)
        self.users = {
            "alice": User(
                "alice",
                password_hash,
                [["portal/*", "*"], ["app1/*", "*"], ["app2/*", "read"]],
                {"user_name": "alice", "nick_name": "Alice", "role": "editor", "email": "alice@vok.example"},
            ),
            "bob": User(
                "bob",
                password_hash,
                [["portal/*", "read"], ["app1/*", "read"]],
                {"user_name": "bob", "nick_name": "Bob", "role": "viewer", "email": "bob@vok.example"},
            ),
        }
        # Checked in place of a stored hash for an unknown user name: a login costs the same
        # whether the user exists or not.
        self.dummy_hash = generate_password_hash(secrets.token_urlsafe(32))

    def get(self, user_id: str) -> User | None:
        return self.users.get(user_id)

    def authenticate(self, user_id: str, password: str) -> User | None:
        user = self.users.get(user_id)
        matches = check_password_hash(user.password_hash if user else self.dummy_hash, password)
        return user if user is not None and matches else None

    def set_password(self, user: User, password: str) -> None:
        user.password_hash = generate_password_hash(password)
        user.session += 1


class AttemptLimiter:
    """Counts failures per key (a user name, a client address) over a sliding window.

    ``retry_after(*keys)`` gives the seconds until the next attempt is allowed: 0 while every
    key has fewer than ``limit`` failures in the last ``window`` seconds.
    """

    MAX_KEYS = 10_000  # the oldest keys go first beyond this: memory stays bounded

    def __init__(self, limit: int, window: int, clock: Callable[[], float] = time.monotonic) -> None:
        self.limit = limit
        self.window = window
        self.clock = clock
        self._failures: collections.OrderedDict[str, collections.deque[float]] = collections.OrderedDict()
        self._lock = threading.Lock()

    def _recent(self, key: str, now: float) -> collections.deque[float]:
        failures = self._failures.get(key)
        if failures is None:
            return collections.deque()
        while failures and failures[0] <= now - self.window:
            failures.popleft()
        if not failures:
            del self._failures[key]
        return failures

    def retry_after(self, *keys: str) -> int:
        now = self.clock()
        with self._lock:
            waits = [
                failures[0] + self.window - now
                for key in keys
                if len(failures := self._recent(key, now)) >= self.limit
            ]
        return max(1, math.ceil(max(waits))) if waits else 0

    def fail(self, *keys: str) -> None:
        now = self.clock()
        with self._lock:
            for key in keys:
                failures = self._failures.setdefault(key, collections.deque(maxlen=self.limit))
                failures.append(now)
                self._failures.move_to_end(key)
            while len(self._failures) > self.MAX_KEYS:
                self._failures.popitem(last=False)

    def clear(self, key: str) -> None:
        with self._lock:
            self._failures.pop(key, None)
