"""Moving a login from the portal to an application: a one-minute token of a kind of its own.

The portal gives the application a handoff token in a redirect (a GET, so the cross-site check
has nothing to refuse); the application logs the user in with it, once, into the portal's login
(the same login id) and only in the browser that asked for it: the one that holds the state
whose hash the token carries, in a single state cookie. Each token carries a random nonce,
which the signature fixes: the application records the nonce in the shared store, not the
token's text, so no other spelling of the same token (padding, other unused base64 bits)
passes twice, in any worker.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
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
#: it: the application sets it when it sends the browser to the portal, the portal puts the
#: hash of its value into the handoff token, and the application's callback takes the token
#: only from a browser that holds one state cookie, whose hash is the token's. A handoff link
#: minted for another browser fails there, and the link shows no state that could be planted.
STATE_COOKIE = "vok_demo_handoff"
#: The state cookie's name where the application's cookies are Secure: a browser takes a
#: ``__Host-`` cookie only from the host itself, with Secure, Path=/ and no Domain, so no
#: sibling host under the root domain can set one.
HOST_STATE_COOKIE = f"__Host-{STATE_COOKIE}"
#: Seconds the state waits for the way through the portal, a login there included.
STATE_LIFETIME = 600
_RANDOM_ID = re.compile(r"[A-Za-z0-9_-]{22}")
_STATE_HASH = re.compile(r"[A-Za-z0-9_-]{43}")


def new_state() -> str:
    return secrets.token_urlsafe(16)


def state_cookie_name(secure: bool) -> str:
    """The state cookie's name: ``__Host-`` where the cookie is Secure, else the plain name,
    which any host under the root domain can set over plain HTTP."""
    return HOST_STATE_COOKIE if secure else STATE_COOKIE


def state_hash(state: str) -> str:
    """What a handoff token carries of a state: its SHA-256 in base64url, without padding."""
    return base64.urlsafe_b64encode(hashlib.sha256(state.encode()).digest()).rstrip(b"=").decode()


def is_random_id(value: object) -> bool:
    """Whether ``value`` has the form of a nonce or a state: 16 random bytes in base64url."""
    return isinstance(value, str) and _RANDOM_ID.fullmatch(value) is not None


def is_state_hash(value: object) -> bool:
    """Whether ``value`` has the form of ``state_hash``'s result."""
    return isinstance(value, str) and _STATE_HASH.fullmatch(value) is not None


def state_matches(cookies: Sequence[str], token_state_hash: object) -> bool:
    """Whether the request's state cookies bind it to the token: exactly one, of a state's
    form, whose hash is the token's (compared in constant time).

    A sibling host can set a cookie of the same name for the whole root domain (over plain
    HTTP, or under a name without ``__Host-``), which the browser sends beside the
    application's own, ahead of it where its path is longer. Which one is the application's
    cannot be told, so two are a refusal, never a choice.
    """
    if len(cookies) != 1 or not is_random_id(cookies[0]) or not is_state_hash(token_state_hash):
        return False
    return hmac.compare_digest(state_hash(cookies[0]), str(token_state_hash))
