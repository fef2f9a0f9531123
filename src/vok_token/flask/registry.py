"""The logins of each user, listed in the app's store: when each began and was last renewed,
from which device and address, and which apps it reached."""

from __future__ import annotations

import dataclasses
from datetime import datetime

__all__ = ["Login"]


@dataclasses.dataclass(frozen=True, slots=True)
class Login:
    """One login of a user, as ``tokens.logins(user_id)`` lists it."""

    #: The login id: ``token_info["login_id"]`` in each of its tokens.
    id: str
    #: The user it logged in.
    user_id: str
    #: When the user logged in (UTC).
    began: datetime
    #: When it was last renewed (UTC), to within ``RENEWAL_RECORDED_EVERY``.
    renewed: datetime
    #: A short label of the browser and system, from the User-Agent of the login.
    device: str
    #: The client address of the login, as the app saw it (after ``ProxyFix``).
    address: str
    #: The names of the apps it reached, in the order it reached them.
    apps: tuple[str, ...]
