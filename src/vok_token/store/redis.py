"""The store for many hosts: entries in a Redis server, through redis-py."""

import dataclasses
import functools
import math
import os
import threading
import time
import urllib.parse
import weakref
from collections.abc import Callable
from typing import Any

try:
    import redis
    from redis.backoff import NoBackoff
    from redis.connection import SSLConnection
    from redis.retry import Retry
    from redis.sentinel import Sentinel, SentinelConnectionPool
except ImportError as error:  # pragma: no cover - the extra is installed for the tests
    raise ImportError(
        f"RedisStore needs redis-py, which cannot be imported ({error}). Install it with "
        "pip install 'vok-token[redis]'."
    ) from error

from .base import Store, StoreError, StoreReport
from .redis_watch import HEARTBEAT, RedisWatch, message

#: The port of a Sentinel that a ``redis+sentinel://`` URL names without one.
SENTINEL_PORT = 26379
#: The most replicas a watched add may wait for.
MAX_REPLICAS = 100

SENTINEL_FORM = "redis+sentinel://[[user]:password@]host[:port][,host[:port]...]/service[/db][?replicas=N]"
_SENTINEL_OPTIONS = ("replicas", "password", "sentinel_username", "sentinel_password")
# Watched keys are recorded in a sorted set, and published on a channel, both of this name
# after the prefix. No key can clash with it: 0xFF never occurs in UTF-8.
_WATCHED = b"\xffwatched"


class RedisStore(Store):
    """Entries as keys of a Redis server, which expire on their own there.

    Each key is named ``prefix`` and the store's key. A map is a hash, whose expiry time each
    set moves in the same transaction. Every error of redis-py raises :class:`StoreError`, as
    does every answer that is not one Redis gives to the command. The timeout bounds each
    wait, not a whole answer. A server that keeps sending an answer without end holds the
    request as long as it sends. The server decides who is logged out, so trust it as the
    database: reach it on a private network or through TLS.

    :param client_or_url: A ``redis.Redis`` client, or a URL from which the store makes its
        own (:func:`~vok_token.store.store_from_url` lists the forms). A client passed in keeps
        its own timeouts and retries. It must have a socket timeout and answer in bytes (no
        ``decode_responses``). The store does not close it.
    :param prefix: The start of every key the store writes.
    :param timeout: Seconds a client made from a URL waits for a connection and for each
        read. It does not try again, so a server that hangs costs a request this long and
        then a :class:`StoreError`.
    :param replicas: How many replicas a watched add waits for (``WAIT``, half the timeout
        at most), as ``?replicas=N`` in the URL does. With fewer it raises
        :class:`StoreError`, so an add that returned survives the loss of the primary.
    """

    def __init__(
        self,
        client_or_url: "redis.Redis | str",
        prefix: str = "vok_token:",
        *,
        timeout: float = 1.0,
        replicas: int | None = None,
    ) -> None:
        if not isinstance(prefix, str):
            raise TypeError(f"The key prefix is text, not {type(prefix).__name__}.")
        self._sentinel: Sentinel | None = None
        url_replicas = None
        if isinstance(client_or_url, str):
            _check_userinfo(client_or_url)
            if client_or_url[:15].lower() == "redis+sentinel:":
                target = SentinelURL.parse(client_or_url)
                self._sentinel, self._client = target.connect(timeout)
                url_replicas = target.replicas
            else:
                url, url_replicas = _without_replicas(client_or_url)
                try:
                    self._client = redis.Redis.from_url(
                        url,
                        socket_timeout=timeout,
                        socket_connect_timeout=timeout,
                        retry=Retry(NoBackoff(), 0),
                    )
                except ValueError as error:
                    if not str(error).startswith("Port"):
                        raise
                    # urllib names what it took for the port: a password cut at ":".
                    raise ValueError(f"The port of a Redis URL is not a number. {_RESERVED}") from None
            self.url = shown_url(client_or_url)
            self._owns_client = True
        elif not isinstance(client_or_url, redis.Redis):
            raise TypeError(
                f"RedisStore takes a redis.Redis client or a URL, not {type(client_or_url).__name__}."
            )
        else:
            options = client_or_url.get_connection_kwargs()
            if options.get("socket_timeout") is None:
                raise ValueError(
                    "The Redis client has no socket_timeout, so a server that hangs would hang each "
                    "request. Give the client a socket_timeout, or pass the server's URL."
                )
            if options.get("decode_responses"):
                # The channel of the watched keys has a name that is not UTF-8.
                raise ValueError(
                    "The Redis client decodes answers (decode_responses=True), which the store's watch "
                    "cannot read. Pass a client without it, or the server's URL."
                )
            self._client = client_or_url
            self._owns_client = False
            self.url = client_url(client_or_url)
        self.prefix = prefix
        self.timeout = timeout
        self.replicas = _checked_replicas(url_replicas if replicas is None else replicas)
        self._prefix = prefix.encode()
        self._watched = self._prefix + _WATCHED
        self._watches: dict[str, RedisWatch] = {}
        self._watches_lock = threading.Lock()
        _stores.add(self)

    def watch(self, prefix: str) -> RedisWatch:
        """The view of the watched keys under ``prefix``, kept in step by a subscription.

        There is one view per prefix and store: the same object at every call. Its
        ``contains`` answers from memory. It raises :class:`StoreError` when the subscription
        has given no sign of life for ``stale_after`` seconds: two heartbeats and the
        timeout, 3 s by default.

        :param prefix: The start of the keys the view holds.
        """
        if not isinstance(prefix, str):
            raise TypeError(f"A watch prefix is text, not {type(prefix).__name__}.")
        with self._watches_lock:
            view = self._watches.get(prefix)
            if view is None:
                view = RedisWatch(
                    self._client,
                    self._watched,
                    prefix,
                    timeout=self.timeout,
                    stale_after=2 * HEARTBEAT + self.timeout,
                    on_close=self._forget,
                )
                self._watches[prefix] = view
            return view

    def check(self) -> StoreReport:
        """PINGs the server, then reports what INFO and CONFIG GET tell.

        The facts are ``version``, ``role``, ``replicas``, ``persistence`` and
        ``maxmemory-policy``, and ``sentinel`` for a primary found through Sentinel. Each is
        "unknown" where the server refuses the command. Each setting under which a logout
        can be lost gets a warning.

        :raises StoreError: The server does not answer.
        """
        start = time.perf_counter()
        answer = self._ask(self._client.ping)
        latency = time.perf_counter() - start
        if answer is not True:
            raise StoreError(f"Redis answered {answer!r:.100} to PING.")
        info = self._refusable(self._client.info)
        config = self._refusable(self._client.config_get, "save")
        fsync = self._refusable(self._client.config_get, "appendfsync")
        facts, warnings = server_facts(
            info if isinstance(info, dict) else {},
            {**(config if isinstance(config, dict) else {}), **(fsync if isinstance(fsync, dict) else {})},
            self.replicas,
        )
        pool = self._client.connection_pool
        if isinstance(pool, SentinelConnectionPool):
            host, port = self._ask(pool.get_master_address)
            facts["sentinel"] = f"service {pool.service_name}, primary {host}:{port}"
        return StoreReport(self.url, latency, facts, tuple(warnings))

    def close(self) -> None:
        with self._watches_lock:
            views = list(self._watches.values())
        for view in views:
            view._stop()
        for view in views:
            view._join()
        if self._owns_client:
            self._ask(self._client.close)
            if self._sentinel is not None:
                self._ask(self._sentinel.close)

    def _add(self, key: bytes, ttl: float) -> bool:
        answer = self._ask(self._client.set, self._prefix + key, 1, nx=True, px=_milliseconds(ttl))
        return _set_answer(answer)

    def _add_watched(self, key: bytes, ttl: float, watched: float) -> bool:
        # Single-key commands in one round trip, not a transaction, so that each may go to
        # the node that holds its key: the entry, then the sorted set of watched keys (the
        # later time kept, those past dropped), then the message to the views.
        now = time.time()
        until_ms = math.ceil((now + watched) * 1000)
        with self._client.pipeline(transaction=False) as pipeline:
            pipeline.set(self._prefix + key, 1, nx=True, px=_milliseconds(ttl))
            pipeline.zadd(self._watched, {key: until_ms}, gt=True)
            pipeline.zremrangebyscore(self._watched, "-inf", f"({int(now * 1000)}")
            pipeline.publish(self._watched, message(until_ms, key))
            if self.replicas:
                pipeline.wait(self.replicas, max(1, int(self.timeout * 500)))
            answer = self._ask(pipeline.execute)
        if not isinstance(answer, list) or len(answer) != 4 + bool(self.replicas):
            raise StoreError(f"Redis answered {answer!r:.100} to a watched add.")
        added = _set_answer(answer[0])
        for count, command in zip(answer[1:], ("ZADD", "ZREMRANGEBYSCORE", "PUBLISH", "WAIT"), strict=False):
            _count_answer(count, command)
        for view in list(self._watches.values()):  # seen here at once, before the message comes
            view._remember(key, until_ms / 1000)
        if self.replicas and answer[4] < self.replicas:
            raise StoreError(
                f"The watched add reached {answer[4]} of the {self.replicas} replicas it waits for, "
                "and may be lost if the primary fails. Check the replicas (INFO replication)."
            )
        return added

    def _put(self, key: bytes, ttl: float) -> None:
        answer = self._ask(self._client.set, self._prefix + key, 1, px=_milliseconds(ttl))
        if answer is not True:
            raise StoreError(f"Redis answered {answer!r:.100} to SET.")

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
            raise StoreError(f"Redis answered {answer!r:.100} to a transaction of two commands.")
        _set_answer(answer[0])
        count = _count_answer(answer[1], "INCR")
        if count < 1:
            raise StoreError(f"Redis counted {count} after INCR.")
        return count

    def _delete(self, key: bytes) -> None:
        _count_answer(self._ask(self._client.delete, self._prefix + key), "DEL")

    def _set_field(self, key: bytes, field: bytes, value: bytes, ttl: float) -> None:
        # In one transaction, so that the map never lives without its expiry time.
        with self._client.pipeline(transaction=True) as pipeline:
            pipeline.hset(self._prefix + key, field, value)
            pipeline.pexpire(self._prefix + key, _milliseconds(ttl))
            answer = self._ask(pipeline.execute)
        if not isinstance(answer, list) or len(answer) != 2:
            raise StoreError(f"Redis answered {answer!r:.100} to a transaction of two commands.")
        if _count_answer(answer[0], "HSET") > 1 or answer[1] is not True:
            raise StoreError(f"Redis answered {answer!r:.100} to HSET and PEXPIRE.")

    def _fields(self, key: bytes) -> dict[str, str]:
        return _fields_answer(self._ask(self._client.hgetall, self._prefix + key))

    def _contains_with_fields(self, key: bytes, map_key: bytes) -> tuple[bool, Callable[[], dict[str, str]]]:
        # One round trip for both: a refresh asks whether its login was logged out and reads
        # the user's logins. Each answer is checked apart, so that a map that cannot be read
        # leaves the answer for the key standing.
        with self._client.pipeline(transaction=False) as pipeline:
            pipeline.exists(self._prefix + key)
            pipeline.hgetall(self._prefix + map_key)
            answer = self._ask(pipeline.execute, raise_on_error=False)
        if not isinstance(answer, list) or len(answer) != 2:
            raise StoreError(f"Redis answered {answer!r:.100} to a pipeline of two commands.")
        found = _count_answer(_unfailed(answer[0]), "EXISTS") > 0
        return found, functools.partial(_fields_answer, answer[1])

    def _delete_fields(self, key: bytes, fields: list[bytes]) -> None:
        _count_answer(self._ask(self._client.hdel, self._prefix + key, *fields), "HDEL")

    def _forget(self, view: RedisWatch) -> None:
        with self._watches_lock:
            if self._watches.get(view.prefix) is view:
                del self._watches[view.prefix]

    @staticmethod
    def _ask(command: Any, *args: Any, **kwargs: Any) -> Any:
        """Runs one redis-py call, whose arguments the store has checked. Whatever it raises
        is the server's failure: redis-py's own errors, and the AttributeError or TypeError
        that its handshake lets out on an answer of the wrong shape."""
        try:
            return command(*args, **kwargs)
        except Exception as error:
            raise StoreError(f"Redis failed: {type(error).__name__}: {error}") from error

    @staticmethod
    def _refusable(command: Any, *args: Any) -> Any:
        """Like :meth:`_ask`, but None when the server refuses the command (an ACL, a
        proxy, a renamed command) instead of failing."""
        try:
            return command(*args)
        except redis.ResponseError:
            return None
        except Exception as error:
            raise StoreError(f"Redis failed: {type(error).__name__}: {error}") from error


# Every store of this process, so that a child made by fork gets locks that no thread holds.
_stores: "weakref.WeakSet[RedisStore]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for store in list(_stores):
        store._watches_lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork_in_child)


@dataclasses.dataclass(frozen=True)
class SentinelURL:
    """What a ``redis+sentinel://`` URL names: the Sentinels to ask, the service whose
    primary they watch, and how to log in to each."""

    sentinels: list[tuple[str, int]]
    service: str
    db: int = 0
    username: str | None = None
    password: str | None = None
    sentinel_username: str | None = None
    sentinel_password: str | None = None
    replicas: int | None = None

    @classmethod
    def parse(cls, url: str) -> "SentinelURL":
        """Reads ``redis+sentinel://[[user]:password@]host[:port][,host[:port]...]/service[/db]``
        with the options ``replicas``, ``password``, ``sentinel_username`` and
        ``sentinel_password``. A port left out is 26379. Raises ``ValueError`` with a message
        that never repeats the URL, which may hold a password."""
        try:
            parts = urllib.parse.urlsplit(url)
        except ValueError:
            raise ValueError(f"A redis+sentinel:// URL is malformed. Use {SENTINEL_FORM}.") from None
        if parts.fragment:
            raise ValueError(f"A redis+sentinel:// URL has no fragment. Use {SENTINEL_FORM}.")
        userinfo, _, hosts = parts.netloc.rpartition("@")
        username, _, password = (urllib.parse.unquote(part) for part in userinfo.partition(":"))
        path = parts.path.split("/")[1:]
        if not 1 <= len(path) <= 2 or not path[0]:
            raise ValueError(
                f"A redis+sentinel:// URL names the service after the hosts. Use {SENTINEL_FORM}."
            )
        db = path[1] if len(path) == 2 else "0"
        if not (db.isdigit() and db.isascii() and len(db) <= 5):
            raise ValueError("The database of a redis+sentinel:// URL must be a number, as in /service/0.")
        options: dict[str, str] = {}
        for name, value in urllib.parse.parse_qsl(parts.query, keep_blank_values=True):
            if name not in _SENTINEL_OPTIONS or name in options:
                raise ValueError(
                    "A redis+sentinel:// URL takes each of the options "
                    f"{', '.join(_SENTINEL_OPTIONS)} once, and no other. Use {SENTINEL_FORM}."
                )
            options[name] = value
        return cls(
            sentinels=[_address(host) for host in hosts.split(",")],
            service=urllib.parse.unquote(path[0]),
            db=int(db),
            username=username or None,
            password=options.get("password", password) or None,
            sentinel_username=options.get("sentinel_username") or None,
            sentinel_password=options.get("sentinel_password") or None,
            replicas=_replicas_option(options["replicas"]) if "replicas" in options else None,
        )

    def connect(self, timeout: float) -> tuple[Sentinel, redis.Redis]:
        """The Sentinel client and the client of the primary it names, each waiting
        ``timeout`` seconds at most and trying nothing twice."""
        bounded: dict[str, Any] = {
            "socket_timeout": timeout,
            "socket_connect_timeout": timeout,
            "retry": Retry(NoBackoff(), 0),
        }
        sentinel_login = {"username": self.sentinel_username, "password": self.sentinel_password}
        sentinel = Sentinel(self.sentinels, sentinel_kwargs={**bounded, **sentinel_login}, **bounded)
        client = sentinel.master_for(self.service, db=self.db, username=self.username, password=self.password)
        return sentinel, client


def _address(text: str) -> tuple[str, int]:
    """One ``host[:port]`` of a Sentinel URL; an IPv6 address in brackets."""
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        if rest and not rest.startswith(":"):
            host = ""
        port = rest[1:] if rest else str(SENTINEL_PORT)
    else:
        host, _, port = text.partition(":")
        port = port or str(SENTINEL_PORT)
    if not host or not (port.isdigit() and port.isascii() and 0 < int(port[:6]) < 65536):
        raise ValueError(f"A redis+sentinel:// URL names each Sentinel as host:port. Use {SENTINEL_FORM}.")
    return urllib.parse.unquote(host), int(port)


def _without_replicas(url: str) -> tuple[str, int | None]:
    """The URL without its ``replicas`` option, which redis-py does not know, and the
    option's value. The rest of the query stays as it is written."""
    base, mark, query = url.partition("?")
    if not mark:
        return url, None
    kept, replicas = [], None
    for item in query.split("&"):
        name, _, value = item.partition("=")
        if urllib.parse.unquote_plus(name) == "replicas":
            replicas = _replicas_option(urllib.parse.unquote_plus(value))
        else:
            kept.append(item)
    return base + ("?" + "&".join(kept) if kept else ""), replicas


def _replicas_option(value: str) -> int:
    if not (value.isdigit() and value.isascii() and len(value) <= 3):
        raise ValueError(
            f"The replicas option of a Redis URL must be a whole number from 0 to {MAX_REPLICAS}."
        )
    return int(value)


def _checked_replicas(replicas: object) -> int:
    if replicas is None:
        return 0
    if isinstance(replicas, bool) or not isinstance(replicas, int):
        raise TypeError(f"RedisStore's replicas must be a whole number, not {type(replicas).__name__}.")
    if not 0 <= replicas <= MAX_REPLICAS:
        raise ValueError(
            f"RedisStore's replicas must be a whole number from 0 to {MAX_REPLICAS}, not {replicas}."
        )
    return replicas


_RESERVED = (
    "If its password holds one of / ? # @, percent-encode it there (%2F %3F %23 %40), "
    "as in redis://:pass%2Fword@host:6379/0."
)


def _misplaced_at(parts: urllib.parse.SplitResult) -> bool:
    """Whether an "@" lies past the host part: a password whose "/", "?" or "#" was not
    percent-encoded, which ends the host part early and puts the password in the port, the
    path or the query."""
    names = (item.partition("=")[0] for item in parts.query.split("&"))
    return "@" in parts.path or "@" in parts.fragment or any("@" in name for name in names)


def _check_userinfo(url: str) -> None:
    """Raises ValueError, without repeating the URL, for an "@" past the host part."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return  # the parsers that follow say what is wrong
    if _misplaced_at(parts):
        raise ValueError(f"A Redis URL has an '@' after its host part. {_RESERVED}")


def shown_url(url: str) -> str:
    """The URL as messages and reports show it: no password (in the user part or an option
    whose name holds "password"), no fragment; a URL with an "@" past its host part is not
    shown past its scheme."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return f"{url.partition(':')[0][:20]}:// (malformed)"
    if _misplaced_at(parts):
        return f"{parts.scheme[:20]}:// (malformed: an '@' after the host part)"
    userinfo, at, hosts = parts.netloc.rpartition("@")
    user = userinfo.partition(":")[0]
    netloc = f"{user}@{hosts}" if at and user else hosts
    query = "&".join(
        item for item in parts.query.split("&") if item and "password" not in item.partition("=")[0].lower()
    )
    slashes = "//" if url[len(parts.scheme) + 1 :].startswith("//") else ""
    return f"{parts.scheme}:{slashes}{netloc}{parts.path}" + (f"?{query}" if query else "")


def client_url(client: redis.Redis) -> str:
    """The URL of the server a client passed in talks to, without its password."""
    pool = client.connection_pool
    options = pool.connection_kwargs
    db = options.get("db", 0)
    if isinstance(pool, SentinelConnectionPool):
        hosts = ",".join(
            _host_port(sentinel.connection_pool.connection_kwargs)
            for sentinel in pool.sentinel_manager.sentinels
        )
        return f"redis+sentinel://{hosts}/{pool.service_name}/{db}"
    if "path" in options:
        return f"unix://{options['path']}?db={db}"
    scheme = "rediss" if issubclass(pool.connection_class, SSLConnection) else "redis"
    return f"{scheme}://{_host_port(options)}/{db}"


def _host_port(options: dict[str, Any]) -> str:
    host = str(options.get("host", "localhost"))
    return f"[{host}]:{options.get('port', 6379)}" if ":" in host else f"{host}:{options.get('port', 6379)}"


def server_facts(
    info: dict[str, Any], config: dict[str, Any], replicas: int
) -> tuple[dict[str, str], list[str]]:
    """The facts a report gives about a server, from its INFO and CONFIG GET (each empty
    when refused), and the warnings about settings under which it may lose a logout."""
    version = _fact(info.get("redis_version"))
    role = _fact(info.get("role"))
    policy = _fact(info.get("maxmemory_policy"))
    connected = info.get("connected_slaves")
    enabled = info.get("aof_enabled")  # any value redis-py reads: a dict for "a=1,b=2"
    aof = {0: "off", 1: "on"}.get(enabled, "unknown") if type(enabled) is int else "unknown"
    if aof == "on" and isinstance(config.get("appendfsync"), str):
        aof = f"on (appendfsync {config['appendfsync']})"
    save = config.get("save")
    rdb = "unknown" if not isinstance(save, str) else f"save {save}" if save.strip() else "off"
    facts = {
        "version": version,
        "role": role,
        "replicas": str(connected) if type(connected) is int else "unknown",
        "persistence": "unknown" if aof == rdb == "unknown" else f"AOF {aof}, RDB {rdb}",
        "maxmemory-policy": policy,
    }
    warnings = []
    if policy not in ("noeviction", "unknown"):
        warnings.append(
            f"maxmemory-policy is {policy}: at maxmemory Redis evicts keys with a ttl, logouts "
            "included, and a logout evicted is forgotten. Set maxmemory-policy noeviction, or "
            "give the store a Redis of its own."
        )
    if aof == "off" and rdb == "off":
        warnings.append(
            "Redis keeps no copy on disk (neither AOF nor RDB): a restart forgets every "
            "logout. Set appendonly yes with appendfsync everysec, or RDB snapshots (save 60 1000)."
        )
    if role == "slave":
        warnings.append(
            "the store's server is a replica, which refuses writes: name the primary, or its "
            "Sentinels with a redis+sentinel:// URL."
        )
    if replicas and type(connected) is int and connected < replicas:
        warnings.append(
            f"watched adds wait for {replicas} replicas but {connected} are connected, so each "
            "one fails: connect the replicas, or lower replicas."
        )
    numbers = version.split(".")[:2]
    if all(part.isdigit() for part in numbers) and tuple(map(int, numbers)) < (6, 2):
        warnings.append(f"Redis {version} is older than 6.2, whose ZADD GT watched adds need: upgrade Redis.")
    return facts, warnings


def _fact(value: object) -> str:
    """A value of INFO as a report shows it: "unknown" unless it is short, printable text."""
    text = str(value) if isinstance(value, str | int | float) else ""
    return text if 0 < len(text) <= 100 and text.isprintable() else "unknown"


def _milliseconds(ttl: float) -> int:
    return max(1, math.ceil(ttl * 1000))


def _set_answer(answer: object) -> bool:
    """SET ... NX answers OK (redis-py: True) when it set the key, nil (None) when it was there."""
    if answer is True or answer is None:
        return answer is True
    raise StoreError(f"Redis answered {answer!r:.100} to SET.")


def _count_answer(answer: object, command: str) -> int:
    if type(answer) is not int or answer < 0:
        raise StoreError(f"Redis answered {answer!r:.100} to {command}.")
    return answer


def _unfailed(answer: object) -> object:
    """A command's answer within a pipeline; StoreError where the command failed there."""
    if isinstance(answer, Exception):
        error = answer
        raise StoreError(f"Redis failed: {type(error).__name__}: {error}") from error
    return answer


def _fields_answer(answer: object) -> dict[str, str]:
    """The fields of a map, from the answer to HGETALL."""
    answer = _unfailed(answer)
    if not isinstance(answer, dict):
        raise StoreError(f"Redis answered {answer!r:.100} to HGETALL.")
    fields = {}
    for field, value in answer.items():
        if type(field) is not bytes or type(value) is not bytes:
            raise StoreError(f"Redis answered a field {field!r:.100} of {value!r:.100} to HGETALL.")
        try:
            fields[field.decode()] = value.decode()
        except UnicodeDecodeError as error:
            raise StoreError(f"Redis answered text that is not UTF-8 to HGETALL: {error}.") from error
    return fields
