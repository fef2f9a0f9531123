"""The key ring: kept in the demo's database for every worker, and shown at the portal (which
key signs, and which one signed your token)."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import secrets

import jwt
from flask import request

from vok_token.demo.database import Database
from vok_token.token import FlaskToken

#: Keys kept on the ring: a rotation drops the oldest beyond this, and with it every token it signed.
RING_SIZE = 3


@dataclasses.dataclass(frozen=True)
class RingKey:
    number: int
    fingerprint: str  # the start of its SHA-256: enough to tell keys apart, nothing to sign with
    signs: bool
    signed_this: bool  # signed the access token of this request


def key_ring(cls: type[FlaskToken]) -> list[RingKey]:
    access_token = request.cookies.get(cls.ACCESS_TOKEN_NAME, "")
    return [
        RingKey(
            index + 1,
            hashlib.sha256(key.encode() if isinstance(key, str) else key).hexdigest()[:12],
            index == 0,
            signed_with(access_token, key),
        )
        for index, key in enumerate(cls.keys)
    ]


def signed_with(token: str, key: str | bytes) -> bool:
    """Whether this very key made the token's signature (expiry aside)."""
    if not token:
        return False
    try:
        jwt.decode(token, key, algorithms=["HS512"], options={"verify_exp": False})
    except jwt.PyJWTError:
        return False
    return True


class SharedRing:
    """The key ring in the database, the same for every process that serves the demo.

    Each process reads the ring's version at every request and takes the new ring when it
    changed, so a rotation at the portal holds in every worker from its next request on. The
    keys given in the settings replace the ring at start; without any, the ring the database
    holds is kept (one random key the first time).
    """

    def __init__(self, database: Database, given: list[str] | None) -> None:
        self.database = database
        with database.transaction() as connection:
            row = connection.execute("SELECT keys FROM key_ring").fetchone()
            if row is None:
                keys = given or [secrets.token_urlsafe(64)]
                connection.execute(
                    "INSERT INTO key_ring (id, version, keys) VALUES (1, 1, ?)", (json.dumps(keys),)
                )
            elif given is not None and json.loads(row[0]) != given:
                connection.execute(
                    "UPDATE key_ring SET version = version + 1, keys = ?", (json.dumps(given),)
                )
        self.version = 0
        self.keys: list[str] = []
        self.changed()

    def changed(self) -> bool:
        """Takes the ring from the database if its version changed; True if it did."""
        row = self.database.read_one("SELECT version, keys FROM key_ring")
        if row is None or row[0] == self.version:
            return False
        version, keys = row
        self.keys = [str(key) for key in json.loads(str(keys))]  # a new list: readers keep theirs
        self.version = int(str(version))
        return True

    def rotate(self) -> None:
        """A new key in front; the oldest beyond ``RING_SIZE`` goes, with every token it signed."""
        with self.database.transaction() as connection:
            (keys,) = connection.execute("SELECT keys FROM key_ring").fetchone()
            new = [secrets.token_urlsafe(64), *json.loads(keys)][:RING_SIZE]
            connection.execute("UPDATE key_ring SET version = version + 1, keys = ?", (json.dumps(new),))
        self.changed()
