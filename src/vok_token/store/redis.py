"""The store for many hosts: entries in a Redis server, through redis-py."""

import math
from typing import Any

try:
    import redis
    from redis.backoff import NoBackoff
    from redis.retry import Retry
except ImportError as error:  # pragma: no cover - the extra is installed for the tests
    raise ImportError(f"RedisStore needs redis-py: pip install 'vok-token[redis]' ({error})") from error

from .base import Store, StoreError


class RedisStore(Store):
    """Entries as keys of a Redis server, each named ``prefix`` + the key, which expire on
    their own there.

    ``client_or_url`` is a ``redis.Redis`` client, or a URL (``redis://host:port/db``,
    ``rediss://`` for TLS, ``unix:///path/to/socket``) from which the store makes its own: it
    waits ``timeout`` seconds at most for a connection and for each read, and does not try
    again, so a server that hangs costs a request ``timeout`` seconds and then a
    :class:`StoreError`. A client passed in keeps its own timeouts and retries (redis-py's
    default tries a failed command ten more times); it must have a socket timeout, and the
    store does not close it.

    Every error of redis-py, and every answer that is not one Redis gives to the command,
    raises :class:`StoreError`. The timeout bounds each wait, not a whole answer: a server
    that keeps sending an answer without end holds the request as long as it sends. The
    server is trusted as the database is (it decides who is logged out); reach it on a
    private network or through TLS.
    """

    def __init__(
        self, client_or_url: "redis.Redis | str", prefix: str = "vok_token:", *, timeout: float = 1.0
    ) -> None:
        if isinstance(client_or_url, str):
            self._client = redis.Redis.from_url(
                client_or_url,
                socket_timeout=timeout,
                socket_connect_timeout=timeout,
                retry=Retry(NoBackoff(), 0),
            )
            self._owns_client = True
        elif not isinstance(client_or_url, redis.Redis):
            raise TypeError(
                f"RedisStore takes a redis.Redis client or a URL, not {type(client_or_url).__name__}"
            )
        else:
            if client_or_url.get_connection_kwargs().get("socket_timeout") is None:
                raise ValueError(
                    "the Redis client needs a socket_timeout, or a server that hangs hangs each request"
                )
            self._client = client_or_url
            self._owns_client = False
        if not isinstance(prefix, str):
            raise TypeError(f"the key prefix is text, not {type(prefix).__name__}")
        self.prefix = prefix
        self._prefix = prefix.encode()

    def _add(self, key: bytes, ttl: float) -> bool:
        answer = self._ask(self._client.set, self._prefix + key, 1, nx=True, px=_milliseconds(ttl))
        return _set_answer(answer)

    def _contains(self, key: bytes) -> bool:
        return _count_answer(self._ask(self._client.exists, self._prefix + key), "EXISTS") > 0

    def _incr(self, key: bytes, ttl: float) -> int:
        # In one transaction: create the counter at 0 with its expiry time unless it is there,
        # then count up (INCR keeps the expiry time).
        with self._client.pipeline(transaction=True) as pipeline:
            pipeline.set(self._prefix + key, 0, nx=True, px=_milliseconds(ttl))
            pipeline.incr(self._prefix + key)
            answer = self._ask(pipeline.execute)
        if not isinstance(answer, list) or len(answer) != 2:
            raise StoreError(f"Redis answered {answer!r:.100} to a transaction of two commands")
        _set_answer(answer[0])
        count = _count_answer(answer[1], "INCR")
        if count < 1:
            raise StoreError(f"Redis counted {count} after INCR")
        return count

    def _delete(self, key: bytes) -> None:
        _count_answer(self._ask(self._client.delete, self._prefix + key), "DEL")

    def close(self) -> None:
        if self._owns_client:
            self._ask(self._client.close)

    @staticmethod
    def _ask(command: Any, *args: Any, **kwargs: Any) -> Any:
        """Runs one redis-py call, whose arguments the store has checked. Whatever it raises
        is the server's failure: redis-py's own errors, and the AttributeError or TypeError
        that its handshake lets out on an answer of the wrong shape."""
        try:
            return command(*args, **kwargs)
        except Exception as error:
            raise StoreError(f"Redis failed: {type(error).__name__}: {error}") from error


def _milliseconds(ttl: float) -> int:
    return max(1, math.ceil(ttl * 1000))


def _set_answer(answer: object) -> bool:
    """SET ... NX answers OK (redis-py: True) when it set the key, nil (None) when it was there."""
    if answer is True or answer is None:
        return answer is True
    raise StoreError(f"Redis answered {answer!r:.100} to SET")


def _count_answer(answer: object, command: str) -> int:
    if type(answer) is not int or answer < 0:
        raise StoreError(f"Redis answered {answer!r:.100} to {command}")
    return answer
