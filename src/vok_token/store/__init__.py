"""Key sets whose entries expire, shared by the processes that serve an application: the
revoked login ids, the handoff nonces used once, the failed-login counts.

Three backends offer the one interface :class:`Store`:

- :class:`MemoryStore`, in this process (tests, an application served by one process);
- :class:`SQLiteStore`, a database file for the processes of one machine;
- :class:`RedisStore`, a Redis server for many hosts (``pip install vok-token[redis]``).

:func:`store_from_url` makes one from a URL.
"""

import os
import urllib.parse
from typing import TYPE_CHECKING

from .base import MAX_KEY_BYTES, MAX_TTL, MAX_VALUE_BYTES, Store, StoreError, StoreReport, Watch
from .memory import MemoryStore
from .sqlite import SQLiteStore

if TYPE_CHECKING:
    from .redis import RedisStore

__all__ = [
    "MAX_KEY_BYTES",
    "MAX_TTL",
    "MAX_VALUE_BYTES",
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
    "memory://, sqlite:///relative/path.db, sqlite:////absolute/path.db, redis://host:port/db "
    "or redis+sentinel://host:port,host:port/service/db"
)
_SQLITE_FORMS = "sqlite:///relative/path.db or sqlite:////absolute/path.db"


def store_from_url(url: str, *, base: str | os.PathLike[str] | None = None) -> Store:
    """The store a URL names.

    - ``memory://``: a :class:`MemoryStore`.
    - ``sqlite:///relative/path.db``: an :class:`SQLiteStore` on that path relative to
      ``base``. ``sqlite:////absolute/path.db``, with four slashes, is an absolute path, as
      in SQLAlchemy's URLs.
    - ``redis://host:port/db``, ``rediss://`` or ``unix://``: a :class:`RedisStore` on that
      server. redis-py gets the URL as it is, but for the option ``replicas=N``: watched adds
      wait for N replicas.
    - ``redis+sentinel://[[user]:password@]host[:port][,host[:port]...]/service[/db]``: a
      :class:`RedisStore` on the primary of ``service``, found through those Sentinels and
      followed through failovers. A Sentinel's port is 26379 where none is given. The
      options are ``replicas``, ``password`` (for the Redis servers), ``sentinel_username``
      and ``sentinel_password``.

    Of the missing directories, only ``base`` itself is created, when the database goes in
    it. That serves an application's instance folder that does not exist yet. The messages
    never repeat a URL that may hold a password.

    :param url: The store's URL.
    :param base: The folder of a relative SQLite path; by default the working directory.
    :raises ValueError: The URL has none of these forms. A relative URL whose file does not
        exist while the same path from the root does raises it too, as does
        ``sqlite:relative.db``.
    :raises StoreError: A folder of the path is missing, other than ``base``; the message
        names it. Or the store cannot be opened.
    """
    # sqlite:///var/lib/x.db beside /var/lib/x.db, and sqlite:relative.db, once named other
    # files: they are refused rather than taken for the new meaning.
    if not isinstance(url, str):
        raise TypeError(f"A store URL is text, not {type(url).__name__}.")
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme == "memory":
        if url.lower() not in ("memory://", "memory:"):
            raise ValueError("A memory:// store URL has nothing after memory://. Write memory:// alone.")
        return MemoryStore()
    if scheme == "sqlite":
        return SQLiteStore(_sqlite_path(url.partition(":")[2], base))
    if scheme in ("redis", "rediss", "unix", "redis+sentinel"):
        from .redis import RedisStore

        return RedisStore(url)
    shown = f"{scheme!r}" if scheme else "none"
    raise ValueError(f"Unknown store URL scheme {shown:.40}. Use {URL_FORMS}.")


def _sqlite_path(rest: str, base: str | os.PathLike[str] | None) -> str:
    """The absolute path of the database that ``sqlite:`` + ``rest`` names."""
    if "?" in rest or "#" in rest:
        raise ValueError(f"A sqlite store URL has no query or fragment. Use {_SQLITE_FORMS}.")
    if not rest.strip("/"):
        raise ValueError(f"The sqlite store URL names no database file. Use {_SQLITE_FORMS}.")
    if not rest.startswith("//"):
        # sqlite:relative.db and sqlite:/absolute.db named files before SQLAlchemy's forms.
        raise ValueError(
            f"A sqlite store URL has three slashes before a relative path and four before an "
            f"absolute one. Write {'sqlite:///' + rest!r}."
        )
    host, _, database = rest[2:].partition("/")
    if host:
        raise ValueError(f"A sqlite store URL has no host. Use {_SQLITE_FORMS}.")
    try:
        database = urllib.parse.unquote(database, errors="strict")
    except UnicodeDecodeError:
        raise ValueError(
            "A sqlite store URL's path, once %-decoded, must be UTF-8. Fix its %-escapes."
        ) from None
    if database == ":memory:":
        raise ValueError("An SQLite database in memory is one process's alone. Use memory:// instead.")
    if not database or database.endswith("/"):
        raise ValueError(f"The sqlite store URL names no database file. Use {_SQLITE_FORMS}.")
    if "\x00" in database:
        raise ValueError(
            "A sqlite store URL's path holds a NUL character, which no file name has. Remove it."
        )
    if database.startswith("/"):
        return database
    root = os.path.abspath(os.getcwd() if base is None else base)
    path = os.path.abspath(os.path.join(root, database))
    if not os.path.lexists(path) and os.path.isfile("/" + database):
        raise ValueError(
            f"The URL sqlite:///{database} names {path!r}, relative to {root!r}, which does not "
            f"exist, while {'/' + database!r} does. Write {'sqlite:////' + database!r} for that file."
        )
    if base is not None and os.path.dirname(path) == root and not os.path.isdir(root):
        # The folder given for the database, and not its parents: they are the application's.
        try:
            os.mkdir(root)
        except FileExistsError:
            pass  # another worker made it meanwhile; a file there fails to open below
        except OSError as error:
            raise StoreError(
                f"The folder {root!r} of the SQLite store cannot be created: {error.strerror}"
                f"{_missing_parent(root)}. Create it, or fix the store's URL."
            ) from error
    return path


def _missing_parent(folder: str) -> str:
    parent = os.path.dirname(folder)
    if os.path.isdir(parent):
        return ""
    if os.path.exists(parent):
        return f" ({parent!r} is not a directory)"
    return f" (the directory {parent!r} does not exist)"


def __getattr__(name: str) -> object:
    # RedisStore needs redis-py, an optional dependency: imported when first asked for.
    if name == "RedisStore":
        from .redis import RedisStore

        return RedisStore
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
