"""Moving a login from the portal to an application: a one-minute token of a kind of its own.

The portal gives the application a handoff token in a redirect (a GET, so the cross-site check
has nothing to refuse); the application logs the user in with it, once, into the portal's login
(the same login id) and only in the browser that asked for it (the state cookie). Each token
carries a random nonce, which the signature fixes: the application records the nonce in the
shared store, not the token's text, so no other spelling of the same token (padding, other
unused base64 bits) passes twice, in any worker.
"""

from __future__ import annotations

import base64
import binascii
import hmac
import re
import secrets
import time
from collections.abc import Sequence

from vok_token.store import Store
from vok_token.token import FlaskToken

_SEGMENT = "[A-Za-z0-9_-]+"
_TOKEN = re.compile(rf"{_SEGMENT}\.{_SEGMENT}\.{_SEGMENT}")
LIFETIME = 60


def handoff_token_class(keys: Sequence[str | bytes]) -> type[FlaskToken]:
    """A confirmation token of a kind of its own, valid for a minute, on the shared key ring."""

    class HandoffToken(FlaskToken):
        # Its name keeps it from passing for a real confirmation token, and the other way round.
        CONFIRM_TOKEN_NAME = "vok_demo_handoff"
        CONFIRM_TOKEN_LIFETIME = LIFETIME

    HandoffToken.keys = list(keys)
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
    """The nonces of handoff tokens already used, kept in the store until their tokens run out,
    so that a token works once across every worker and host."""

    def __init__(self, store: Store) -> None:
        self.store = store

    def use(self, nonce: str, expires: float) -> bool:
        """Records the nonce; False if it was used before (or is not a nonce)."""
        if not is_random_id(nonce):
            return False
        return self.store.add(f"demo:handoff:{nonce}", max(1.0, min(expires - time.time(), LIFETIME) + 1))


#: The host-only cookie of an application that binds a handoff to the browser that asked for
#: it: the application sets it when it sends the browser to the portal, the portal puts its
#: value into the handoff token, and the application's callback takes the token only from a
#: browser that holds the same value. A handoff link minted by someone else fails there.
STATE_COOKIE = "vok_demo_handoff"
#: Seconds the state waits for the way through the portal, a login there included.
STATE_LIFETIME = 600
_RANDOM_ID = re.compile(r"[A-Za-z0-9_-]{22}")


def new_state() -> str:
    return secrets.token_urlsafe(16)


def is_random_id(value: object) -> bool:
    """Whether ``value`` has the form of a nonce or a state: 16 random bytes in base64url."""
    return isinstance(value, str) and _RANDOM_ID.fullmatch(value) is not None


def state_matches(cookie: str | None, token_state: object) -> bool:
    if not is_random_id(cookie) or not is_random_id(token_state):
        return False
    return hmac.compare_digest(str(cookie), str(token_state))
