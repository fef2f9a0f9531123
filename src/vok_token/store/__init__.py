"""Key sets whose entries expire, shared by the processes that serve an application: the
revoked login ids, the handoff nonces used once, the failed-login counts.

Three backends offer the one interface :class:`Store`:

- :class:`MemoryStore`, in this process (tests, an application served by one process);
- :class:`SQLiteStore`, a database file for the processes of one machine;
- :class:`RedisStore`, a Redis server for many hosts (``pip install vok-token[redis]``).

:func:`store_from_url` makes one from a URL.
"""

import urllib.parse
from typing import TYPE_CHECKING

from .base import MAX_KEY_BYTES, MAX_TTL, Store, StoreError, StoreReport, Watch
from .memory import MemoryStore
from .sqlite import SQLiteStore

if TYPE_CHECKING:
    from .redis import RedisStore

__all__ = [
    "MAX_KEY_BYTES",
    "MAX_TTL",
    "MemoryStore",
    "RedisStore",
    "SQLiteStore",
    "Store",
    "StoreError",
    "StoreReport",
    "Watch",
    "store_from_url",
]

URL_FORMS = (
    "memory://, sqlite:///path/to/file.db (sqlite:relative/path.db), redis://host:port/db "
    "or redis+sentinel://host:port,host:port/service/db"
)


def store_from_url(url: str) -> Store:
    """The store a URL names:

    - ``memory://``: a :class:`MemoryStore`;
    - ``sqlite:///path/to/file.db``: an :class:`SQLiteStore` on that absolute path, and
      ``sqlite:path/to/file.db`` on a path relative to the working directory;
    - ``redis://host:port/db``, ``rediss://`` or ``unix://``: a :class:`RedisStore` on that
      server, with the URL passed to redis-py as it is but for the option ``replicas=N``
      (watched adds wait for N replicas);
    - ``redis+sentinel://[[user]:password@]host[:port][,host[:port]...]/service[/db]``: a
      :class:`RedisStore` on the primary of ``service``, found through those Sentinels (port
      26379 where none is given) and followed through failovers; the options ``replicas``,
      ``password`` (for the Redis servers), ``sentinel_username`` and ``sentinel_password``.

    Anything else raises ``ValueError``. The messages never repeat the URL, which may hold a
    password.
    """
    if not isinstance(url, str):
        raise TypeError(f"a store URL is text, not {type(url).__name__}")
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme == "memory":
        if url.lower() not in ("memory://", "memory:"):
            raise ValueError("a memory:// store URL has nothing after memory://")
        return MemoryStore()
    if scheme == "sqlite":
        if parts.netloc or parts.query or parts.fragment:
            raise ValueError(
                "a sqlite store URL has no host, query or fragment: sqlite:///absolute/path.db "
                "or sqlite:relative/path.db"
            )
        path = urllib.parse.unquote(parts.path)
        if not path or path.endswith("/"):
            raise ValueError("a sqlite store URL names a database file: sqlite:///path/to/file.db")
        return SQLiteStore(path)
    if scheme in ("redis", "rediss", "unix", "redis+sentinel"):
        from .redis import RedisStore

        return RedisStore(url)
    shown = f"{scheme!r}" if scheme else "none"
    raise ValueError(f"unknown store URL scheme {shown:.40}: use {URL_FORMS}")


def __getattr__(name: str) -> object:
    # RedisStore needs redis-py, an optional dependency: imported when first asked for.
    if name == "RedisStore":
        from .redis import RedisStore

        return RedisStore
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
