"""The plain ``host[:port]``: the one rule for a host name given as text.

A plain host is what a client or a proxy names when it says which host it asked for: a DNS
name or a bracketed IPv6 literal, then optionally ":" and a port of 1 to 5 digits. The
native class holds ``X-Forwarded-Host`` and the root header's cookie ``Domain`` to this
rule; the Flask layer holds a trusted proxy's ``X-Forwarded-Host`` and the hosts of origins
to it, and the demo its root domain and the ``Host`` it routes by.
"""

from __future__ import annotations

import re
from typing import Final

__all__ = ["is_dns_name", "is_plain_host", "split_host_port"]

# Letters, digits, "-" and "_" anywhere in a label: names as they are in use (service
# records, hosts of internal networks), not only the letter-digit-hyphen names of RFC 1123.
_LABEL: Final = re.compile(r"[A-Za-z0-9_-]{1,63}")
# Hex digits, colons and dots (an embedded IPv4 address); at least one colon inside, checked
# apart: a pattern that places the colon itself backtracks over every colon of a long input.
_IPV6_LITERAL: Final = re.compile(r"\[[0-9A-Fa-f.:]+\]")
_PORT: Final = re.compile(r"[0-9]{1,5}")
MAX_NAME_LENGTH: Final = 253


def is_dns_name(name: str) -> bool:
    """Whether ``name`` is a DNS name: labels of 1 to 63 ASCII letters, digits, "-" and "_",
    joined by ".", 253 characters at most, with an optional trailing "." (the root of a fully
    qualified name). An IPv4 address is such a name."""
    name = name.removesuffix(".")
    return 0 < len(name) <= MAX_NAME_LENGTH and all(_LABEL.fullmatch(label) for label in name.split("."))


def _is_ipv6_literal(host: str) -> bool:
    # At least two characters between the brackets, one of them a colon.
    return len(host) >= 4 and _IPV6_LITERAL.fullmatch(host) is not None and ":" in host


def split_host_port(text: str) -> tuple[str, str] | None:
    """``(host, port)`` of a plain ``host[:port]`` (the port "" when there is none), or None
    when ``text`` is anything else."""
    if text.startswith("["):
        host = text[: text.find("]") + 1]  # "" without a closing bracket
        valid = _is_ipv6_literal(host)
    else:
        host = text.partition(":")[0]
        valid = is_dns_name(host)
    rest = text[len(host) :]
    if not valid or (rest and not (rest.startswith(":") and _PORT.fullmatch(rest[1:]))):
        return None
    return host, rest[1:]


def is_plain_host(text: str) -> bool:
    """Whether ``text`` is a plain ``host[:port]``."""
    return split_host_port(text) is not None
