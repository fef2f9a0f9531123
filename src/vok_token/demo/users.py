"""The demo's users: hashed passwords, access-control lists and profiles, kept in memory."""

from __future__ import annotations

import dataclasses
from typing import Any

from vok_engine import Acl
from werkzeug.security import check_password_hash, generate_password_hash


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


def may_open(acl: Acl, site: str) -> bool:
    """Whether an access-control list read back from an access token admits a site."""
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

    def get(self, user_id: str) -> User | None:
        return self.users.get(user_id)

    def authenticate(self, user_id: str, password: str) -> User | None:
        user = self.users.get(user_id)
        if user is None or not check_password_hash(user.password_hash, password):
            return None
        return user

    def set_password(self, user: User, password: str) -> None:
        user.password_hash = generate_password_hash(password)
