"""Password-reset tokens that carry a fingerprint of the stored password hash, never the hash.

Tokens are signed, not encrypted, and end up in mail and logs. The fingerprint is an
HMAC-SHA256 of the hash under a key derived from the signing key: it tells nothing to someone
without the key, and cannot be computed from a leaked hash. Once the password changes, the
stored hash does, and a link made before is spent.
"""

from __future__ import annotations

import hashlib
import hmac
from collections.abc import Callable
from typing import Any, Final

from vok_token.flask.user import READER_CLAIMS
from vok_token.token import FlaskToken

__all__ = ["check_password_reset_token", "password_reset_token"]

_PURPOSE: Final = b"vok_token password-reset fingerprint"


def fingerprint(key: str | bytes, password_hash: str) -> str:
    """HMAC-SHA256 of the stored hash, keyed with a key derived from a signing key."""
    key_bytes = key.encode() if isinstance(key, str) else key
    derived = hmac.new(key_bytes, _PURPOSE, hashlib.sha256).digest()
    return hmac.new(derived, password_hash.encode(), hashlib.sha256).hexdigest()


def password_reset_token(
    token_class: type[FlaskToken], user_id: str, password_hash: str, token_info: dict[str, Any] | None
) -> str:
    """A login token (``LOGIN_TOKEN_LIFETIME``) carrying the fingerprint, made with the signing key."""
    stamp = fingerprint(token_class.keys[0], password_hash)
    return token_class.generate_login_token(user_id, stamp, dict(token_info or {}))


def check_password_reset_token(
    token_class: type[FlaskToken], token: str | None, password_hash_of: Callable[[str], str | None]
) -> tuple[str, dict[str, Any]] | None:
    """``(user_id, token_info)`` if ``token`` is valid and made for the hash stored now, else None."""
    if not isinstance(token, str):
        return None
    user_id, stamp, token_info = token_class.parse_login_token(token)
    if not user_id or not isinstance(stamp, str):
        return None
    stored = password_hash_of(user_id)
    if not isinstance(stored, str):
        return None
    given = stamp.encode()
    # Every key of the ring: a link signed before a rotation stays good until it runs out.
    if any(hmac.compare_digest(given, fingerprint(key, stored).encode()) for key in token_class.keys):
        for claim in (*READER_CLAIMS, "password"):
            token_info.pop(claim, None)
        return user_id, token_info
    return None
