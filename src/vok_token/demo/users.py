"""The demo's users: hashed passwords, access-control lists and profiles, kept in the demo's
database; and the limits of its password-reset mails."""

from __future__ import annotations

import dataclasses
import json
import secrets
from typing import Any

from vok_engine import Acl
from werkzeug.security import check_password_hash, generate_password_hash

from vok_token.demo.database import Database


@dataclasses.dataclass
class User:
    user_id: str
    password_hash: str
    rules: list[list[str]]
    profile: dict[str, Any]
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


#: The users the demo begins with, created with the demo's password where the database has none.
FIRST_USERS = {
    "alice": (
        [["portal/*", "*"], ["app1/*", "*"], ["app2/*", "read"]],
        {"user_name": "alice", "nick_name": "Alice", "role": "editor", "email": "alice@vok.example"},
    ),
    "bob": (
        [["portal/*", "read"], ["app1/*", "read"]],
        {"user_name": "bob", "nick_name": "Bob", "role": "viewer", "email": "bob@vok.example"},
    ),
}


class UserStore:
    def __init__(self, database: Database, password: str) -> None:
        self.database = database
        password_hash = generate_password_hash(password)
        with database.transaction() as connection:
            for user_id, (rules, profile) in FIRST_USERS.items():
                connection.execute(
                    "INSERT OR IGNORE INTO users (user_id, password_hash, rules, profile) VALUES (?, ?, ?, ?)",
                    (user_id, password_hash, json.dumps(rules), json.dumps(profile)),
                )
        # Checked in place of a stored hash for an unknown user name: a login costs the same
        # whether the user exists or not.
        self.dummy_hash = generate_password_hash(secrets.token_urlsafe(32))

    def get(self, user_id: str) -> User | None:
        with self.database.connect() as connection:
            row = connection.execute(
                "SELECT user_id, password_hash, rules, profile, confirmed FROM users WHERE user_id = ?",
                (user_id,),
            ).fetchone()
        if row is None:
            return None
        user_id, password_hash, rules, profile, confirmed = row
        return User(user_id, password_hash, json.loads(rules), json.loads(profile), bool(confirmed))

    def authenticate(self, user_id: str, password: str) -> User | None:
        user = self.get(user_id)
        matches = check_password_hash(user.password_hash if user else self.dummy_hash, password)
        return user if user is not None and matches else None

    def set_password(self, user: User, password: str) -> None:
        """A new hash, which spends the password-reset links made before. The logins the old
        password made are the caller's to end (``tokens.end_logins``)."""
        password_hash = generate_password_hash(password)
        with self.database.transaction() as connection:
            connection.execute(
                "UPDATE users SET password_hash = ? WHERE user_id = ?", (password_hash, user.user_id)
            )

    def confirm(self, user: User) -> None:
        with self.database.transaction() as connection:
            connection.execute("UPDATE users SET confirmed = 1 WHERE user_id = ?", (user.user_id,))


#: Password-reset mails, counted by ``vok_token.flask.LoginThrottle`` in the demo's store:
#: 2 per user name and address in an hour, 8 per address and 4 per user name from every
#: address together, whether the name exists or not.
RESET_LIMIT = 2
RESET_WINDOW = 3600
