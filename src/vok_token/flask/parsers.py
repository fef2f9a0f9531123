"""The parsers of the ``VOK_TOKEN_`` settings: ``parse(name, value)`` checks a value from
``app.config`` and gives what the extension uses, or raises TokenConfigError saying what is
wrong with it (never showing a key)."""

from __future__ import annotations

import math
import re
import threading
from collections.abc import Callable, Iterable
from datetime import timedelta
from typing import Any, Final, cast
from urllib.parse import urlsplit

from vok_token.flask.cross_site import normalize_origin
from vok_token.flask.domains import is_public_suffix
from vok_token.flask.names import PREFIX
from vok_token.hosts import is_dns_name, split_host_port
from vok_token.store import MemoryStore, Store, StoreError, store_from_url

MIN_KEY_BYTES: Final = 64
#: The longest lifetime in seconds (about 68 years): beyond, a cookie's expiry date overflows.
MAX_LIFETIME: Final = 2**31 - 1

_COOKIE_NAME: Final = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_COOKIE_PATH: Final = re.compile(r"/[\x21-\x3a\x3c-\x7e]*")  # printable ASCII without ";" or space
# The words a switch takes from the environment, in any case: no others, and not the empty
# string, which an unset variable gives (FLASK_VOK_TOKEN_CSRF_PROTECT=) and which must not
# turn a protection off.
_CONTROL_OR_BLANK: Final = re.compile(r"[\x00-\x20\x7f\\]")  # also a blank and a backslash
_TRUE: Final = frozenset({"1", "true", "yes", "on"})
_FALSE: Final = frozenset({"0", "false", "no", "off"})


class TokenConfigError(ValueError):
    """A ``VOK_TOKEN_`` setting in ``app.config`` is missing, unknown or invalid."""


def keys(name: str, value: Any) -> list[str | bytes]:
    """None, the default, is a missing setting."""
    if value is None:
        raise TokenConfigError(
            f"{PREFIX}{name} is missing. Give the key list from your secret store through the "
            f"environment (FLASK_{PREFIX}{name}, read by app.config.from_prefixed_env()), the same "
            f"in every process that serves the app: each key {MIN_KEY_BYTES} bytes or more, the "
            "first signs."
        )
    if isinstance(value, str):
        value = value.split()
    if isinstance(value, bytes) or not isinstance(value, Iterable):
        raise TokenConfigError(
            f"{PREFIX}{name} must be a list of keys, or one string of whitespace-separated keys, "
            f"not {type(value).__name__}."
        )
    ring = list(value)
    if not ring:
        raise TokenConfigError(
            f"{PREFIX}{name} is empty. Give at least one key of {MIN_KEY_BYTES} bytes or more from "
            "your secret store, such as secrets.token_urlsafe(64); the first signs."
        )
    for index, key in enumerate(ring):
        if not isinstance(key, (str, bytes)):
            raise TokenConfigError(
                f"{PREFIX}{name}[{index}] is a {type(key).__name__}. Give each key as str or bytes."
            )
        size = len(key.encode() if isinstance(key, str) else key)
        if size < MIN_KEY_BYTES:
            # Never the key itself in a message: it may end up in a log.
            raise TokenConfigError(
                f"{PREFIX}{name}[{index}] is {size} bytes long, and HS512 keys must be at least "
                f"{MIN_KEY_BYTES} bytes. Give a longer key, such as secrets.token_urlsafe(64)."
            )
    return ring


def whole_number(minimum: int) -> Callable[[str, Any], int]:
    def parse(name: str, value: Any) -> int:
        if isinstance(value, str) and value.strip().isdecimal():
            value = int(value)
        if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
            raise TokenConfigError(
                f"{PREFIX}{name} must be a whole number of at least {minimum}, not {value!r}."
            )
        return value

    return parse


def lifetime(name: str, value: Any) -> int:
    """Seconds: a number or a ``timedelta``, rounded to whole seconds as the class rounds an
    expiry (half to even); from 1 to ``MAX_LIFETIME``."""
    given = value
    if isinstance(value, timedelta):
        value = value.total_seconds()
    elif isinstance(value, str) and value.strip().isdecimal():
        value = int(value)
    if isinstance(value, float) and math.isfinite(value):
        value = round(value)
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_LIFETIME:
        raise TokenConfigError(
            f"{PREFIX}{name} must be a number of seconds, at least 1 and at most {MAX_LIFETIME}, or a "
            f"timedelta, not {given!r}."
        )
    return value


def optional_lifetime(name: str, value: Any) -> int | None:
    """A lifetime (``lifetime``), or None for none."""
    return None if value is None else lifetime(name, value)


def proxy_count(name: str, value: Any) -> int:
    """True is one proxy, False none."""
    return int(value) if isinstance(value, bool) else whole_number(0)(name, value)


def switch(name: str, value: Any) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, str) and value.strip().lower() in _TRUE | _FALSE:
        return value.strip().lower() in _TRUE
    raise TokenConfigError(
        f"{PREFIX}{name} must be True or False (or one of the words {', '.join(sorted(_TRUE | _FALSE))}), "
        f"not {value!r}."
    )


def text(name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TokenConfigError(f"{PREFIX}{name} must be a string, not {type(value).__name__}.")
    return value


def claim_name(name: str, value: Any) -> str:
    if not text(name, value):
        raise TokenConfigError(f"{PREFIX}{name} must not be empty. Give it a name.")
    return cast(str, value)


def cookie_name(name: str, value: Any) -> str:
    if not _COOKIE_NAME.fullmatch(text(name, value)):
        raise TokenConfigError(f"{PREFIX}{name} must be a valid cookie name, not {value!r}.")
    return cast(str, value)


def cookie_path(name: str, value: Any) -> str:
    if not _COOKIE_PATH.fullmatch(text(name, value)):
        raise TokenConfigError(f"{PREFIX}{name} must be a cookie path starting with '/', not {value!r}.")
    return cast(str, value)


def endpoint_or_path(name: str, value: Any) -> str | None:
    if value is not None and (not isinstance(value, str) or not value):
        raise TokenConfigError(f"{PREFIX}{name} must be an endpoint name or a path, not {value!r}.")
    return value


def switch_or_auto(name: str, value: Any) -> bool | str | None:
    """True, False, "request" (as the request's scheme), or None (or "auto"): decided when the
    app starts (``cookie_security``)."""
    if value is None or value == "auto":
        return None
    if value == "request":
        return "request"
    return switch(name, value)


def same_site(name: str, value: Any) -> str | None:
    if value is None:
        return None
    attribute = str(value).capitalize()
    if attribute not in ("Lax", "Strict", "None"):
        raise TokenConfigError(f"{PREFIX}{name} must be 'Lax', 'Strict', 'None' or None, not {value!r:.60}.")
    return attribute


def origins(name: str, value: Any) -> frozenset[str]:
    if isinstance(value, str):
        value = value.split()
    if not isinstance(value, Iterable):
        raise TokenConfigError(
            f"{PREFIX}{name} must be a list of origins such as 'https://example.org', not {type(value).__name__}."
        )
    normalized = set()
    for origin in value:
        normal = normalize_origin(origin) if isinstance(origin, str) else None
        if normal is None:
            raise TokenConfigError(
                f"{PREFIX}{name} holds {origin!r}, which is not an origin such as "
                "'https://example.org'. Give each origin's scheme and host, and no path."
            )
        normalized.add(normal)
    return frozenset(normalized)


def optional_text(name: str, value: Any) -> str | None:
    return None if value is None else text(name, value)


def app_info(name: str, value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise TokenConfigError(
            f"{PREFIX}{name} must be a dict: the app header's menu, 'search' and 'status'; not {type(value).__name__}."
        )
    return dict(value)


def root_domain(name: str, value: Any) -> str | None:
    """A DNS name the sites share, in lower case; never an address or a public suffix."""
    if value is None:
        return None
    domain = text(name, value).strip().lower().removesuffix(".")
    if not is_dns_name(domain) or domain.rpartition(".")[2].isdigit():
        raise TokenConfigError(f"{PREFIX}{name} must be a domain name such as 'example.org', not {value!r}.")
    if is_public_suffix(domain):
        raise TokenConfigError(
            f"{PREFIX}{name} {domain!r} is a public suffix, which browsers refuse as a cookie's Domain. "
            "Set it to the domain your sites share, such as 'example.org' or 'example.co.uk'."
        )
    return domain


def external_url(name: str, value: Any) -> str | None:
    """``scheme://host[:port][/path]`` of http or https, without a trailing "/"."""
    if value is None:
        return None
    url = text(name, value).strip()
    wrong = f"{PREFIX}{name} must be an http or https URL such as 'https://mail.example.org', not {value!r}."
    if _CONTROL_OR_BLANK.search(url):
        raise TokenConfigError(wrong)
    try:
        parts = urlsplit(url)
    except ValueError:
        raise TokenConfigError(wrong) from None
    if parts.scheme.lower() not in ("http", "https") or split_host_port(parts.netloc.lower()) is None:
        raise TokenConfigError(wrong)
    if parts.query or parts.fragment or "?" in url or "#" in url:
        raise TokenConfigError(
            f"{PREFIX}{name} {value!r} has a query or fragment. Give only its scheme, host and path."
        )
    return f"{parts.scheme.lower()}://{parts.netloc.lower()}{parts.path.rstrip('/')}"


def store(name: str, value: Any, base: str | None = None) -> Store | None:
    """A store URL (``memory://`` is this process's store, shared by its apps; a relative
    SQLite path is under ``base``, the app's instance folder), a Store, or None for no store."""
    if value is None or isinstance(value, Store):
        return value
    if not isinstance(value, str):
        raise TokenConfigError(
            f"{PREFIX}{name} must be a store URL, a vok_token.store.Store or None, not "
            f"{type(value).__name__}."
        )
    url = value.strip()
    if url.lower() in ("memory://", "memory:"):
        return process_store()
    try:
        return store_from_url(url, base=base)
    except (ValueError, ImportError) as error:  # the messages never repeat the URL
        raise TokenConfigError(f"{PREFIX}{name} is not a store URL that can be used. {error}") from error
    except StoreError as error:
        raise TokenConfigError(
            f"{PREFIX}{name} names a store that cannot be opened ({str(error).rstrip('.')}). Fix "
            "the URL, or the store's folder or server."
        ) from error


_process_store: MemoryStore | None = None
_process_store_lock: Final = threading.Lock()


def process_store() -> MemoryStore:
    """The store of this process (``memory://``), shared by its apps: a logout at one of them
    holds at the others it serves."""
    global _process_store
    with _process_store_lock:
        if _process_store is None:
            _process_store = MemoryStore()
        return _process_store
