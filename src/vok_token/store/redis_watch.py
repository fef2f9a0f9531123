"""The watched keys of a Redis store, kept in step in this process by a subscription.

A watched add (:meth:`RedisStore.add` with ``watched``) writes the key, records it in a
sorted set of recent keys scored by the time until which it is watched, and publishes it on a
channel. A :class:`RedisWatch` holds a daemon thread that subscribes to the channel, reads
the whole set, then applies each message as it comes, so that :meth:`RedisWatch.contains`
answers from a dictionary in memory.

The view is in step while the last PING answered on the subscription was sent less than
``stale_after`` seconds ago: the answer comes after every message published before the PING,
so none of them was missed. Past that, or as soon as the subscription fails, ``contains``
raises :class:`StoreError` until a new subscription and a full read succeed.
"""

from __future__ import annotations

import os
import random
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any

import redis
from redis.sentinel import SentinelConnectionPool

from vok_token import logger

from .base import MAX_KEY_BYTES, MAX_TTL, StoreError, Watch

#: Seconds between two PINGs on a subscription.
HEARTBEAT = 1.0
#: The first wait before subscribing again after a failure, in seconds; it doubles at each
#: failure in a row, up to :data:`RECONNECT_MAX`.
RECONNECT_FIRST = 0.05
RECONNECT_MAX = 2.0
#: The most watched keys one view holds: a set or a stream of messages that would need more
#: leaves the view out of step (it answers with StoreError) rather than growing without end.
MAX_WATCHED_KEYS = 1_000_000
#: Seconds between two sweeps of the entries whose time has passed.
SWEEP_INTERVAL = 10.0

# The longest the thread waits for a message before it looks whether it is to end.
_WAKE = 0.2
# A message is "<until, in milliseconds of Unix time> <key>".
_MAX_MESSAGE_BYTES = MAX_KEY_BYTES + 32


def message(until_ms: int, key: bytes) -> bytes:
    """What a watched add publishes, and the form every view reads back."""
    return b"%d %s" % (until_ms, key)


class RedisWatch(Watch):
    """The keys under ``prefix`` that ``client`` recorded as watched in the sorted set
    ``name`` and published on the channel of the same name.

    The thread starts at the first question, in each process: a process made by fork starts
    its own, with its own connection. Until the first full read, a question waits for it, at
    most ``timeout`` seconds. Thread-safe.
    """

    def __init__(
        self,
        client: redis.Redis,
        name: bytes,
        prefix: str,
        *,
        timeout: float,
        stale_after: float,
        on_close: Callable[[RedisWatch], None] | None = None,
    ) -> None:
        self.prefix = prefix
        self.stale_after = stale_after
        self._client = client
        self._name = name
        self._key_prefix = prefix.encode()
        self._timeout = timeout
        self._on_close = on_close
        self._closed = False
        self._entries: dict[str, float] = {}  # key after the prefix: Unix time until watched
        self._last_error: BaseException | None = None
        self._start_over()
        _views.add(self)

    def contains(self, key: str) -> bool:
        if type(key) is not str:
            raise TypeError(f"A store key is text, not {type(key).__name__}.")
        if time.monotonic() >= self._fresh_until:
            self._catch_up()
        until = self._entries.get(key)
        return until is not None and until > time.time()

    def close(self) -> None:
        self._stop()
        self._join()

    def _stop(self) -> None:
        """Tells the thread to end, and the view to answer no more."""
        with self._lock:
            self._closed = True
            self._fresh_until = 0.0
            self._stopping.set()
        if self._on_close is not None:
            self._on_close(self)

    def _join(self) -> None:
        """Waits for the thread to end: a fraction of a second, as it looks at least that often."""
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=_WAKE + self._timeout + 1)

    @property
    def in_step(self) -> bool:
        """Whether :meth:`contains` answers now without raising."""
        return time.monotonic() < self._fresh_until

    def _start_over(self) -> None:
        """The state of a view whose thread has not started (at first, and after fork)."""
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()  # changes of _entries; reads take none
        self._stopping = threading.Event()
        self._first_attempt = threading.Event()
        self._thread: threading.Thread | None = None
        self._fresh_until = 0.0
        self._entries = {}
        self._synced = 0  # full reads done
        self._failing = False

    def _catch_up(self) -> None:
        """Starts the thread when none runs in this process, waits for its first attempt,
        and raises StoreError when the view is still not in step."""
        with self._lock:
            if self._closed:
                raise StoreError(
                    f"The watch of {self.prefix!r:.60} is closed. Ask the store's watch() for a new one."
                )
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(
                    target=self._run, name=f"vok_token watch {self.prefix!r:.40}", daemon=True
                )
                self._thread.start()
        self._first_attempt.wait(self._timeout)
        if time.monotonic() < self._fresh_until:
            return
        error = self._last_error
        if error is not None:
            reason = f"{type(error).__name__}: {error}"
        else:
            reason = f"no sign of life from the server for {self.stale_after:g} s"
        raise StoreError(
            f"The watched keys under {self.prefix!r:.60} are not known to be in step with Redis "
            f"({reason:.300}). They are again once the subscription and a full read succeed: "
            "check that the server is up and allows SUBSCRIBE and PING."
        ) from error

    def _run(self) -> None:
        """Follows the channel until closed: subscribes again after any failure, waiting a
        little longer after each failure in a row."""
        backoff = RECONNECT_FIRST
        while not self._stopping.is_set():
            synced = self._synced
            try:
                self._follow()
                return
            except Exception as error:  # noqa: BLE001  (the thread outlives every failure)
                # Messages published from now until the next full read reach no one.
                self._fresh_until = 0.0
                self._last_error = error.with_traceback(None)
                if not self._failing:
                    self._failing = True
                    logger.warning("the watch of %r lost Redis: %s", self.prefix, error)
            finally:
                self._first_attempt.set()
            if self._synced != synced:
                backoff = RECONNECT_FIRST  # it was in step: try again at once
            if self._stopping.wait(backoff * random.uniform(0.5, 1.0)):
                return
            backoff = min(2 * backoff, RECONNECT_MAX)

    def _follow(self) -> None:
        """One subscription: subscribe, read the whole set, then apply messages and answer
        the heartbeat until the connection fails (raises) or the view is closed (returns)."""
        pubsub = self._client.pubsub()
        try:
            subscribed_at = time.monotonic()
            pubsub.subscribe(self._name)
            self._await_subscribed(pubsub, subscribed_at + self._timeout)
            entries = self._full_read()
            with self._write_lock:
                self._entries = entries
            self._fresh_until = subscribed_at + self.stale_after
            self._synced += 1
            self._last_error = None
            if self._failing:
                self._failing = False
                logger.warning("the watch of %r is in step with Redis again", self.prefix)
            self._first_attempt.set()
            self._listen(pubsub)
        finally:
            try:
                pubsub.close()
            except Exception:  # noqa: BLE001, S110  (the connection is dropped either way)
                pass

    def _await_subscribed(self, pubsub: Any, deadline: float) -> None:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Redis did not confirm SUBSCRIBE in time")
            response = pubsub.parse_response(block=False, timeout=left)
            if _kind(response) == b"subscribe" and _text(response[1]) == self._name:
                return

    def _full_read(self) -> dict[str, float]:
        now = time.time()
        answer = self._client.zrangebyscore(self._name, f"({int(now * 1000)}", "+inf", withscores=True)
        if not isinstance(answer, list):
            raise StoreError(f"Redis answered {answer!r:.100} to ZRANGEBYSCORE.")
        if len(answer) > MAX_WATCHED_KEYS:
            raise StoreError(
                f"More than {MAX_WATCHED_KEYS} keys are watched, and the view keeps no more. Watch fewer keys."
            )
        entries: dict[str, float] = {}
        for item in answer:
            member, score = item if isinstance(item, list | tuple) and len(item) == 2 else (None, None)
            if _text(member) is None or isinstance(score, bool) or not isinstance(score, int | float):
                raise StoreError(f"Redis answered {item!r:.100} in a ZRANGEBYSCORE WITHSCORES.")
            key = self._key(_text(member))  # another prefix's, or not UTF-8: not this view's
            if key is not None and now < score / 1000 <= now + MAX_TTL:
                entries[key] = max(entries.get(key, 0.0), score / 1000)
        return entries

    def _listen(self, pubsub: Any) -> None:
        ping_sent: float | None = None
        next_ping = time.monotonic() + HEARTBEAT
        next_sweep = time.monotonic() + SWEEP_INTERVAL
        while not self._stopping.is_set():
            now = time.monotonic()
            if ping_sent is None and now >= next_ping:
                self._check_primary(pubsub)
                ping_sent = time.monotonic()
                pubsub.ping()
            elif ping_sent is not None and now - ping_sent > self.stale_after:
                raise TimeoutError(f"no answer to PING on the subscription for {self.stale_after:g} s")
            if now >= next_sweep:
                with self._write_lock:
                    self._sweep()
                next_sweep = now + SWEEP_INTERVAL
            wait = HEARTBEAT if ping_sent is not None else max(0.0, next_ping - now)
            response = pubsub.parse_response(block=False, timeout=min(wait, _WAKE))
            if response is None:
                continue
            kind = _kind(response)
            if kind == b"message":
                if _text(response[1]) == self._name:
                    self._take(response[2])
            elif kind == b"pong" and ping_sent is not None:
                self._fresh_until = ping_sent + self.stale_after
                next_ping = ping_sent + HEARTBEAT
                ping_sent = None
            elif kind == b"subscribe":
                # redis-py connected again and subscribed on its own: messages may be lost.
                raise ConnectionError("the subscription was made again: reading the whole set")

    def _check_primary(self, pubsub: Any) -> None:
        """Under Sentinel, a subscription still held by a server that is no longer the
        primary (cut off from the others, not down) hears nothing of new writes."""
        pool = self._client.connection_pool
        if isinstance(pool, SentinelConnectionPool):
            try:
                primary = pool.get_master_address()  # type: ignore[no-untyped-call]
            except redis.RedisError:
                return  # the Sentinels do not answer: the PING alone tells whether the server lives
            connection = pubsub.connection
            if connection is None or (connection.host, connection.port) != tuple(primary):
                raise ConnectionError(f"the Sentinel primary moved to {primary[0]}:{primary[1]}")

    def _take(self, data: object) -> None:
        """Applies one published message; anything but a well-formed one is ignored."""
        raw = _text(data)
        if raw is None or len(raw) > _MAX_MESSAGE_BYTES:
            return
        until_ms, _, member = raw.partition(b" ")
        if not until_ms.isdigit() or len(until_ms) > 16:
            return
        if not self._remember(member, int(until_ms) / 1000):
            raise StoreError(
                f"More than {MAX_WATCHED_KEYS} keys are watched, and the view keeps no more. Watch fewer keys."
            )

    def _remember(self, member: bytes, until: float) -> bool:
        """Holds ``member`` (a key of the store) until ``until`` if it lies under the prefix:
        from a message, or from a watched add of this process, which the view holds at once.
        False when the view is full: it is then out of step."""
        key = self._key(member)
        now = time.time()
        if key is None or not now < until <= now + MAX_TTL:
            return True
        with self._write_lock:
            if key not in self._entries and len(self._entries) >= MAX_WATCHED_KEYS:
                self._sweep()
                if len(self._entries) >= MAX_WATCHED_KEYS:
                    self._fresh_until = 0.0  # a key is missing: no answer is safe
                    return False
            if until > self._entries.get(key, 0.0):
                self._entries[key] = until
        return True

    def _key(self, member: bytes | None) -> str | None:
        """The key after the prefix, for a member of the set or of a message under it."""
        if member is None or not 0 < len(member) <= MAX_KEY_BYTES or not member.startswith(self._key_prefix):
            return None
        try:
            return member[len(self._key_prefix) :].decode()
        except UnicodeDecodeError:
            return None

    def _sweep(self) -> None:
        # Under the write lock: a watched add of this process may hold a key meanwhile.
        now = time.time()
        self._entries = {key: until for key, until in self._entries.items() if until > now}


def _kind(response: object) -> bytes | None:
    """The kind of a pub/sub response: subscribe, message, pong (either form of it), or
    None for anything else."""
    if isinstance(response, list) and len(response) == 3:
        kind = _text(response[0])
        return kind if kind in (b"subscribe", b"message") else None
    if isinstance(response, list) and len(response) == 2 and _text(response[0]) == b"pong":
        return b"pong"
    if _text(response) == b"PONG":
        return b"pong"
    return None


def _text(value: object) -> bytes | None:
    """Bytes as they are and text as UTF-8 (a client that decodes answers); None otherwise."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode(errors="surrogateescape")
    return None


# Every view of this process, so that a child made by fork starts each one again.
_views: weakref.WeakSet[RedisWatch] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for view in list(_views):
        view._start_over()


os.register_at_fork(after_in_child=_after_fork_in_child)
