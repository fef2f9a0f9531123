"""Moving a login from the portal to an application: a one-minute token of a kind of its own.

The portal gives the application a handoff token in a redirect (a GET, so the cross-site check
has nothing to refuse); the application logs the user in with it, once. Each token carries a
random nonce, which the signature fixes: the application records the nonce, not the token's
text, so no other spelling of the same token (padding, other unused base64 bits) passes twice.
"""

from __future__ import annotations

import base64
import binascii
import re
import secrets
import threading
import time

from vok_token.token import FlaskToken

_SEGMENT = "[A-Za-z0-9_-]+"
_TOKEN = re.compile(rf"{_SEGMENT}\.{_SEGMENT}\.{_SEGMENT}")
LIFETIME = 60


def handoff_token_class(keys: list[str | bytes]) -> type[FlaskToken]:
    """A confirmation token of a kind of its own, valid for a minute, on the shared key ring."""

    class HandoffToken(FlaskToken):
        # Its name keeps it from passing for a real confirmation token, and the other way round.
        CONFIRM_TOKEN_NAME = "vok_demo_handoff"
        CONFIRM_TOKEN_LIFETIME = LIFETIME

    HandoffToken.keys = keys
    return HandoffToken


def new_nonce() -> str:
    return secrets.token_urlsafe(16)


def is_canonical(token: str) -> bool:
    """Whether the token is three base64url segments written as an encoder writes them."""
    if len(token) > 4096 or not _TOKEN.fullmatch(token):
        return False
    for segment in token.split("."):
        try:
            raw = base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))
        except (binascii.Error, ValueError):
            return False
        if base64.urlsafe_b64encode(raw).rstrip(b"=").decode() != segment:
            return False
    return True


class NonceRecord:
    """The nonces of handoff tokens already used, kept until their tokens run out."""

    def __init__(self) -> None:
        self._used: dict[str, float] = {}
        self._lock = threading.Lock()

    def use(self, nonce: str, expires: float) -> bool:
        """Records the nonce; False if it was used before."""
        now = time.time()
        with self._lock:
            for old in [old for old, until in self._used.items() if until < now]:
                del self._used[old]
            if nonce in self._used:
                return False
            self._used[nonce] = max(expires, now + LIFETIME)
            return True
