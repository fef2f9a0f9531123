"""The key ring as the portal shows it: which key signs, and which one signed your token."""

from __future__ import annotations

import dataclasses
import hashlib

import jwt
from flask import request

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
