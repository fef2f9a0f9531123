"""The root domain of an app: pinned by ``VOK_TOKEN_ROOT_DOMAIN``, or derived by the token
class from the request's host and held to the Public Suffix List.

The root domain is the root header cookie's ``Domain`` and the host the menu links to the
apps lie under. Rules, for the app's token class and its cookie writer:

- Pinned (``VOK_TOKEN_ROOT_DOMAIN = "example.org"``): ``get_root_domain`` is always the
  pinned domain, whatever Host or ``X-Forwarded-Host`` a request carries, so the menu links
  are ``https://<app>.example.org`` (or ``https://example.org`` for every app when the login
  came in on ``example.org`` itself, the class's rule). A request for a host outside the
  domain is served as usual, but its root header cookie is host-only: a browser refuses a
  ``Domain`` that the host is not under. A pinned domain that is a public suffix is refused
  when the setting is read.
- Derived (not pinned): the class's rule (the origin host less its first label, behind a
  proxy). Where that gives a public suffix (the apex ``example.co.uk`` gives ``co.uk``),
  which browsers refuse as a cookie's ``Domain``, the root domain is the origin host itself:
  the cookie is host-only, the menu links stay on that host, and a warning says so once.

The list is the Public Suffix List that the ``publicsuffixlist`` package ships: no network
access at run time. A name the list does not know ends in a public suffix of one label (its
default rule), so ``localhost`` and ``internal`` are public suffixes, ``vok.localhost`` is not.
"""

from __future__ import annotations

import functools
import threading
from typing import Any, Final

from publicsuffixlist import PublicSuffixList

from vok_token.flask.logging import logger
from vok_token.flask.names import PREFIX
from vok_token.hosts import split_host_port
from vok_token.token import FlaskToken

__all__ = ["RootDomain", "host_name", "is_public_suffix"]

_DERIVE_ROOT_DOMAIN: Final = vars(FlaskToken)["get_root_domain"].__func__
# Public suffixes already warned about, per app: a proxy that passes the client's Host on
# must not let a client fill the log or the memory, so only this many are remembered.
_MAX_WARNED: Final = 64


@functools.cache
def _suffix_list() -> PublicSuffixList:
    return PublicSuffixList()  # reads the list the package ships, once


def is_public_suffix(name: str) -> bool:
    """Whether a DNS name (no port) is a public suffix: co.uk, github.io, org, localhost."""
    return _suffix_list().is_public(name.lower().rstrip("."))


def host_name(host: str) -> str:
    """The host name of a ``host[:port]`` in lower case, without port or trailing dot; ""
    for anything that is no plain host."""
    parsed = split_host_port(host)
    return parsed[0].lower().rstrip(".") if parsed is not None else ""


def is_under(host: str, domain: str) -> bool:
    """Whether a host name is the domain or a host under it (label by label)."""
    return host == domain or host.endswith(f".{domain}")


class RootDomain:
    """An app's root-domain rule, shared by its token class and its cookie writer."""

    def __init__(self, pinned: str | None) -> None:
        #: The pinned root domain (a checked DNS name that is no public suffix), or None.
        self.pinned = pinned
        self._warned: set[str] = set()
        self._lock = threading.Lock()

    def root_domain(self, cls: type[FlaskToken]) -> str:
        """What the app's ``get_root_domain`` gives: the pinned domain, or the class's
        derived one unless that is a public suffix, then the origin host."""
        if self.pinned is not None:
            return self.pinned
        derived: str = _DERIVE_ROOT_DOMAIN(cls)
        if not self._derived_public_suffix(cls, derived):
            return derived
        origin: str = cls.get_origin_fqdn()
        self._warn_once(derived, origin)
        return origin

    def shares(self, cls: type[FlaskToken]) -> bool:
        """Whether the root header cookie of the current request may carry the root domain
        as its ``Domain``; False: the cookie is host-only."""
        origin = host_name(cls.get_origin_fqdn())
        if self.pinned is not None:
            return is_under(origin, self.pinned)
        name = host_name(_DERIVE_ROOT_DOMAIN(cls))
        # A name equal to the host itself: browsers keep the cookie on that host only.
        return bool(name) and not is_public_suffix(name) and is_under(origin, name)

    def _derived_public_suffix(self, cls: type[FlaskToken], derived: str) -> bool:
        name = host_name(derived)
        return bool(name) and name != host_name(cls.get_origin_fqdn()) and is_public_suffix(name)

    def _warn_once(self, derived: str, origin: str) -> None:
        name = host_name(derived)
        with self._lock:
            if name in self._warned or len(self._warned) >= _MAX_WARNED:
                return
            self._warned.add(name)
        logger.warning(
            "the root domain %r derived from the host %r is a public suffix, which browsers refuse "
            "as a cookie's Domain: the root header stays on %r and its menu links there; set "
            "%sROOT_DOMAIN to the domain the sites share",
            name,
            host_name(origin),
            host_name(origin),
            PREFIX,
        )

    def token_class_methods(self) -> dict[str, Any]:
        """The methods an app's token class overrides for its root domain."""
        rule = self

        def get_root_domain(cls: type[FlaskToken]) -> str:
            return rule.root_domain(cls)

        return {"get_root_domain": classmethod(get_root_domain)}
