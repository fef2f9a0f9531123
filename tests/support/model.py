"""What the README promises, in plain Python: each rule of the readers, the header-token format
and the host rules, stated once, computed from PyJWT, base64, json and the request directly,
and the plain host[:port] from vok_token.hosts, the one statement of that rule in Python.

The tests, the property tests (test_model.py), the fuzz targets and the memory drivers compare
the native module with this model, and take their keys and helpers from here.
"""

import base64
import json

import jwt
import vok_engine

from vok_token.hosts import is_plain_host

# HMAC keys of 64 bytes or more: HS512 wants them that long.
KEY = "signing-key-0001-" + "k" * 64
OLD_KEY = "signing-key-0000-" + "o" * 64
OTHER_KEY = "unrelated-key-99-" + "u" * 64

# The token kinds: the name setting of each, the reader's empty result, and the claims that
# stay out of the token_info a reader returns.
KIND_SETTINGS = {
    "access": "ACCESS_TOKEN_NAME",
    "refresh": "REFRESH_TOKEN_NAME",
    "signal": "REFRESH_SIGNAL_NAME",
    "confirm": "CONFIRM_TOKEN_NAME",
    "login": "LOGIN_TOKEN_NAME",
}
KIND_NAMES = {
    "access": "vok_access_token",
    "refresh": "vok_refresh_token",
    "signal": "vok_refresh_signal",
    "confirm": "vok_confirm_token",
    "login": "vok_password_reset_token",
}
EMPTY = {
    "access": ("", [], {}, {}),
    "refresh": ("", {}),
    "signal": ("", {}),
    "confirm": ("", {}),
    "login": ("", "", {}),
}
LEFT_OUT = {
    "access": {"user_id", "user_acl", "user_profile"},
    "refresh": {"user_id"},
    "signal": {"user_id"},
    "confirm": {"user_id"},
    "login": {"user_id"},
}
COOKIE_KINDS = ("access", "refresh", "signal")  # read from their cookies, and logged out with the root header
HEADER_MAX_AGE = 67108864

# -- the header-token format ------------------------------------------------------------------


def header_value(obj):
    """A header-token cookie value, as the module writes one; text UTF-8 cannot encode (a lone
    surrogate) goes in with JSON's escapes, as another host can write it."""
    if not writable(obj):
        return base64.b64encode(json.dumps(obj).encode()).decode()
    return base64.b64encode(json.dumps(obj, ensure_ascii=False).encode()).decode()


def writable(value):
    """Whether a decoded header value can be encoded again: UTF-8 cannot hold a lone surrogate."""
    try:
        json.dumps(value, ensure_ascii=False).encode()
    except UnicodeEncodeError:
        return False
    return True


def decoded_header(text):
    """json.loads(base64.b64decode(text.encode()).decode()), {} for anything that fails."""
    try:
        return json.loads(base64.b64decode(text.encode()).decode())
    except Exception:  # noqa: BLE001  (anything at all means "not a header token")
        return {}


# -- the signed tokens ------------------------------------------------------------------------


def verified_claims(token, keys):
    """jwt.decode with each key in turn; PyJWT's own errors mean "try the next key". Text UTF-8
    cannot hold is no token; a token that is no text raises AttributeError."""
    if not token:
        return {}
    try:
        encoded = token.encode()
    except UnicodeEncodeError:
        return {}
    for key in keys:
        try:
            return jwt.decode(encoded, key, algorithms=["HS512"], options={"require": ["exp"]})
        except jwt.PyJWTError:
            continue
    return {}


def logged_out(root_header):
    """A root header records a logout: a non-empty object whose "login" (true when missing) is
    falsy. Anything else written there (also an object that cannot be encoded again) is no
    root header at all."""
    return is_root_header(root_header) and bool(root_header) and not root_header.get("login", True)


def is_root_header(value):
    """A root header the module reads and writes back: a JSON object UTF-8 can encode again."""
    return isinstance(value, dict) and writable(value)


def reading(kind, token, keys, root_header=None):
    """What reader `kind` returns for `token` (the argument, or the cookie it falls back to).

    Raises what the module raises for claim sets it does not survive (a token_info that is not
    an object, an ACL that Acl cannot rebuild), which only a listed key can have signed.
    """
    if kind in COOKIE_KINDS and logged_out(root_header):
        return EMPTY[kind]
    claims = verified_claims(token, keys)
    if claims.get("name", "") != KIND_NAMES[kind]:
        return EMPTY[kind]
    token_info = claims.pop("token_info", {})
    token_info.update({name: value for name, value in claims.items() if name not in LEFT_OUT[kind]})
    user_id = claims.get("user_id", "")
    if kind == "access":
        acl = vok_engine.Acl.from_display(content=claims.get("user_acl", []))
        return user_id, acl, claims.get("user_profile", {}), token_info
    if kind == "login":
        return user_id, claims.get("password", ""), token_info
    return user_id, token_info


# -- the host rules ---------------------------------------------------------------------------


def forwarded_host(value):
    """The host an X-Forwarded-Host value names: its first entry without blanks, if that is a
    plain host[:port]; None for an absent header or one that names no host."""
    if not isinstance(value, str) or not value.isascii():
        return None
    first = value.split(",")[0].strip(" \t")
    return first if is_plain_host(first) else None


def origin(forwarded, url_root):
    """get_origin_fqdn: the forwarded host, else the host (and port) of the root URL."""
    fallback = url_root.split("://")[1].split("/")[0]
    return forwarded_host(forwarded) or fallback


def root_domain(forwarded, url_root):
    """get_root_domain: the origin less its first label where a proxy named it and it has more
    than two labels and is no address: no IPv6 literal, and not all numeric labels once the port
    is set aside (192.0.2.7:81 stays whole)."""
    host = origin(forwarded, url_root)
    labels = host.split(".")
    if forwarded_host(forwarded) is None or len(labels) == 2 or host.startswith("["):
        return host
    if all(label.isdigit() for label in host.split(":")[0].split(".")):
        return host
    return ".".join(labels[1:])


def cookie_domain(domain):
    """The root header cookie's `domain` argument for a root domain, or None for none:
    "localhost", an address and anything that is no host name get a host-only cookie."""
    if not isinstance(domain, str) or not domain.isascii() or not is_plain_host(domain):
        return None
    host = domain.partition(":")[0] if not domain.startswith("[") else domain
    last = host.split(".")[-1]
    if host.startswith("[") or (last.isdigit() and last.isascii()) or host == "localhost":
        return None
    return domain


def switched_root_header(root_header, flag):
    """What remove_root_header_token (flag False) / active_root_header_token (True) write for
    the request's root header, or None when they write nothing."""
    if not is_root_header(root_header):
        return {"login": flag, "root_menu": {}, "root_search": None, "root_status": {}}
    if not root_header:
        return None
    return {**root_header, "login": flag}
