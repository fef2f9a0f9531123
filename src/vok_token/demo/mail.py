"""Where the demo's mail goes: the server's console (the log ``vok_token.demo.mail``), and an
outbox in the database that shows each signed-in user the mail sent to them, and nobody else's.

Mail leaves outside the request that asked for it: a request hands a letter to the
``Mailer``, whose thread looks up the addressee, writes the mail and stores it. A password
reset therefore answers after the same work whether the user exists or not.
"""

from __future__ import annotations

import dataclasses
import logging
import queue
import threading
import time
from collections.abc import Callable

from vok_token.demo.database import Database
from vok_token.demo.users import User

log = logging.getLogger(__name__)

#: The mail kept in the outbox; older mail goes.
KEEP = 100


@dataclasses.dataclass(frozen=True)
class Mail:
    user_id: str
    to: str
    subject: str
    link: str
    sent_at: float


class Outbox:
    def __init__(self, database: Database, keep: int = KEEP) -> None:
        self.database = database
        self.keep = keep

    def send(self, user: User, subject: str, link: str) -> None:
        mail = Mail(user.user_id, str(user.profile.get("email", "")), subject, link, time.time())
        with self.database.transaction() as connection:
            connection.execute(
                "INSERT INTO outbox (user_id, address, subject, link, sent_at) VALUES (?, ?, ?, ?, ?)",
                (mail.user_id, mail.to, mail.subject, mail.link, mail.sent_at),
            )
            connection.execute(
                "DELETE FROM outbox WHERE number <= (SELECT MAX(number) FROM outbox) - ?", (self.keep,)
            )
        log.info("to %s <%s>: %s: %s", mail.user_id, mail.to, subject, link)

    def for_user(self, user_id: str) -> list[Mail]:
        """The mail sent to one user, newest first."""
        with self.database.connect() as connection:
            rows = connection.execute(
                "SELECT user_id, address, subject, link, sent_at FROM outbox WHERE user_id = ? "
                "ORDER BY number DESC",
                (user_id,),
            ).fetchall()
        return [Mail(*row) for row in rows]


#: A letter: the work its thread does, given the user name the request named.
Letter = Callable[[], None]


class Mailer:
    """A queue of letters and the thread that sends them. The thread starts with the first
    letter and ends when the queue has been empty for ``IDLE`` seconds; a full queue drops the
    letter (and logs it), whoever it was for."""

    IDLE = 5.0

    def __init__(self, capacity: int = 1000) -> None:
        self._letters: queue.Queue[Letter] = queue.Queue(capacity)
        self._lock = threading.Condition()
        self._pending = 0
        self._thread: threading.Thread | None = None

    def post(self, letter: Letter) -> None:
        with self._lock:
            try:
                self._letters.put_nowait(letter)
            except queue.Full:
                log.warning("the mail queue is full: a letter was dropped")
                return
            self._pending += 1
            if self._thread is None:
                self._thread = threading.Thread(target=self._send, name="vok-demo-mail", daemon=True)
                self._thread.start()

    def flush(self, timeout: float = 30.0) -> None:
        """Waits until every letter posted so far has been sent (or ``timeout`` seconds)."""
        with self._lock:
            self._lock.wait_for(lambda: self._pending == 0, timeout)

    def _send(self) -> None:
        while True:
            try:
                letter = self._letters.get(timeout=self.IDLE)
            except queue.Empty:
                with self._lock:
                    if self._letters.empty():
                        self._thread = None
                        return
                continue
            try:
                letter()
            except Exception:
                log.exception("a letter could not be sent")
            finally:
                with self._lock:
                    self._pending -= 1
                    self._lock.notify_all()
