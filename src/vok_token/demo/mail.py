"""Where the demo's mail goes: the server's console (the log ``vok_token.demo.mail``), and an
outbox that shows each signed-in user the mail sent to them, and nobody else's."""

from __future__ import annotations

import collections
import dataclasses
import logging
import threading
import time

from vok_token.demo.users import User

log = logging.getLogger(__name__)


@dataclasses.dataclass(frozen=True)
class Mail:
    user_id: str
    to: str
    subject: str
    link: str
    sent_at: float


class Outbox:
    def __init__(self, keep: int = 100) -> None:
        self._mail: collections.deque[Mail] = collections.deque(maxlen=keep)
        self._lock = threading.Lock()

    def send(self, user: User, subject: str, link: str) -> None:
        mail = Mail(user.user_id, str(user.profile.get("email", "")), subject, link, time.time())
        with self._lock:
            self._mail.append(mail)
        log.info("to %s <%s>: %s: %s", mail.user_id, mail.to, subject, link)

    def for_user(self, user_id: str) -> list[Mail]:
        """The mail sent to one user, newest first."""
        with self._lock:
            return [mail for mail in reversed(self._mail) if mail.user_id == user_id]
