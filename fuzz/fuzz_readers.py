"""atheris target: every reader fed cookies and arguments built from fuzz data.

Each input becomes a request whose Cookie header holds the five cookies this module reads,
each absent, random text, base64 of random bytes or of random JSON, a real token (possibly
damaged) or a hand-made JWT signed with a listed or an unlisted key, plus explicit token
and header-token arguments made the same way, and a Host and an X-Forwarded-Host header
that are absent, ordinary or random. Every result is checked against what the README
promises, computed here from PyJWT, base64, json and the request directly:

- a header reader gives the decoded value, or {} for anything that does not decode;
- parse_token gives what jwt.decode gives for the first key that verifies, else {} (also
  for text UTF-8 cannot hold);
- get_origin_fqdn and get_root_domain follow the README's host rules, where a forwarded
  host that is not a plain host[:port] counts as none;
- a token reader gives its empty result unless a listed key verifies a token of its kind;
- the three cookie readers give their empty result when the root header records a logout;
  a root header that is not an object, or one it cannot encode again (a lone surrogate),
  counts as none;
- remove_root_header_token / active_root_header_token replace a root header that is not an
  object or cannot be encoded again, write nothing without a usable one, and otherwise
  write it back with the flag; the cookie is shared on the root domain unless that is
  "localhost", an address or no host name, and Werkzeug writes every cookie the module
  asks for.

A claim set only our own keys can sign may break the readers' assumptions (a token_info
that is not an object, an ACL that Acl cannot rebuild); those errors must be the same ones
the README describes, and only for such tokens. Anything else raises FuzzFinding (or
crashes), which atheris reports with the input that caused it.

    bash tools/fuzz_readers.sh 600                                      # ten minutes
    PYTHONPATH=tests python fuzz/fuzz_readers.py -runs=0 crash-<hash>   # replay one input
"""

import base64
import hashlib
import hmac
import json
import math
import sys
import time
import warnings

import atheris

# Coverage comes from Python code: PyJWT, the Acl stand-in and Werkzeug (cookie and header
# parsing), plus the checks below. The native module itself is not instrumented.
with atheris.instrument_imports(include=["jwt", "vok_engine", "werkzeug"]):
    import jwt  # noqa: F401  (imported here to be instrumented)
    import vok_engine
    import werkzeug  # noqa: F401

import flask

# The rules the results are checked against, stated once in the tests' model.
from support import model
from support.model import KEY, OLD_KEY, decoded_header

from vok_token.token import FlaskToken

UNLISTED_KEY = model.OTHER_KEY
FlaskToken.keys = [KEY, OLD_KEY]

ROOT = FlaskToken.ROOT_HEADER_TOKEN_NAME
APP = FlaskToken.APP_HEADER_TOKEN_NAME
COOKIE_NAMES = [
    FlaskToken.ACCESS_TOKEN_NAME,
    FlaskToken.REFRESH_TOKEN_NAME,
    FlaskToken.REFRESH_SIGNAL_NAME,
    ROOT,
    APP,
]
KINDS = model.KIND_NAMES  # kind -> its name claim; the three cookie kinds' cookie names too
# X-Forwarded-Host values a proxy would send, and some an attacker would; random ones come up
# as well.
HOSTS = ["app.example.org", "example.org", "localhost", "192.0.2.7", "a.b.c:8080", "x.\u00b2", "[::1]:5000"]
HOSTS += [
    "a.b.c, d.e.f",
    "a.b.c;Path=/x",
    "a.evil.com; Domain=evil.com",
    "a.b.c:@evil.com",
    "x" * 64 + ".b.c",
    "",
]

APP_OBJECT = flask.Flask("vok_token_fuzz")
ACL = vok_engine.Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Zoë"}


class FuzzFinding(AssertionError):
    pass


def expect(condition, message, *details):
    if not condition:
        raise FuzzFinding(message + "".join(f"\n  {detail!r:.2000}" for detail in details))


class LongLived(FlaskToken):
    """Issues FlaskToken's kinds, with FlaskToken's keys, that outlast any fuzzing run: a
    token running out between the module's reading and the one here would look like a fault."""

    ACCESS_TOKEN_LIFETIME = REFRESH_TOKEN_LIFETIME = 10**9
    CONFIRM_TOKEN_LIFETIME = LOGIN_TOKEN_LIFETIME = 10**9


def genuine_tokens():
    """Real tokens of every kind, from listed and unlisted keys, and real header values."""
    info = {"session": 7}
    made = [
        LongLived.generate_access_token("alice", ACL, PROFILE, info),
        LongLived.generate_refresh_token("alice", info),
        LongLived.generate_refresh_signal("alice", info),
        LongLived.generate_confirm_token("alice", info),
        LongLived.generate_login_token("alice", "hash", info),
    ]
    FlaskToken.keys = [OLD_KEY]
    made.append(LongLived.generate_access_token("bob", ACL, {}, {}))
    FlaskToken.keys = [UNLISTED_KEY]
    made.append(LongLived.generate_refresh_token("mallory", {}))
    FlaskToken.keys = [KEY, OLD_KEY]
    for value in (
        {"login": True, "root_menu": {"mail": {"url": "https://mail.example.org", "title": "mail"}}},
        {"login": False},
        {"root_menu": {}},
        {"app_name": "Mail", "app_menu": {}, "app_search": None, "app_status": {}},
        # Objects JSON's escapes can spell but UTF-8 cannot encode again: no root header at all.
        {"x": "\ud800"},
        {"login": False, "\udc80": 1},
        {"login": True, "root_menu": {"mail": {"url": "https://mail.example.org", "title": "\udfff"}}},
        [1],
        "text",
        0,
        True,
    ):
        made.append(model.header_value(value))
    return made


GENUINE = genuine_tokens()


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


# The builders and checks are instrumented too: reaching one of their branches (a token of
# the reader's kind, a logged-out root header, a claim set the readers refuse) is coverage.


@atheris.instrument_func
def fuzz_object(fdp, depth=0):
    """A JSON value of fuzz-chosen shape; claims the readers care about come up often."""
    choice = fdp.ConsumeIntInRange(0, 11 if depth < 4 else 6)
    if choice == 0:
        return None
    if choice == 1:
        return fdp.ConsumeBool()
    if choice == 2:
        return fdp.ConsumeInt(8)
    if choice == 3:
        return fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else fdp.ConsumeFloat()
    if choice in (4, 5):
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 24))
    if choice == 6:
        return fdp.PickValueInList(list(KINDS.values()) + ["login", "HS512", "b64", "alice"])
    if choice in (7, 8):
        return [fuzz_object(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    names = ["user_id", "name", "token_info", "user_acl", "user_profile", "password", "login", "exp"]
    names += ["alg", "typ", "kid", "crit", "b64", "iat", "nbf", "iss", "aud", "sub", "jti"]
    result = {}
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        key = fdp.PickValueInList(names) if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(6)
        result[key] = fuzz_object(fdp, depth + 1)
    return result


def time_claim(fdp, now):
    """A time claim well away from now, so that the module and PyJWT, asked a moment apart,
    agree on whether it has passed; sometimes a value of the wrong type."""
    if fdp.ConsumeIntInRange(0, 5) == 0:
        return fuzz_object(fdp)
    offset = 10 ** fdp.ConsumeIntInRange(1, 12)
    return now + offset if fdp.ConsumeBool() else now - offset


@atheris.instrument_func
def handmade_token(fdp):
    """A JWT with fuzz-chosen header and claims, signed with a listed or an unlisted key."""
    now = int(time.time())
    if fdp.ConsumeIntInRange(0, 3) == 0:
        header_json = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    else:
        header = {"alg": "HS512", "typ": "JWT"}
        extra = fuzz_object(fdp)
        if isinstance(extra, dict):
            header.update(extra)
        header_json = json.dumps(header).encode()
    if fdp.ConsumeIntInRange(0, 5) == 0:
        payload_json = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 128))
    else:
        payload = {"name": fdp.PickValueInList(list(KINDS.values())), "user_id": "alice"}
        for claim in ("exp", "iat", "nbf"):
            if claim == "exp" or fdp.ConsumeIntInRange(0, 3) == 0:
                payload[claim] = time_claim(fdp, now)
        extra = fuzz_object(fdp)
        if isinstance(extra, dict):
            payload.update(extra)
        for claim in ("exp", "iat", "nbf"):
            value = payload.get(claim)
            if isinstance(value, (int, float)) and abs(value - now) < 5:
                payload[claim] = now + 3600  # never within moments of now
        payload_json = json.dumps(payload).encode()
    key = fdp.PickValueInList([KEY, KEY, OLD_KEY, UNLISTED_KEY])
    signing_input = f"{b64url(header_json)}.{b64url(payload_json)}"
    signature = hmac.new(key.encode(), signing_input.encode(), hashlib.sha512).digest()
    return f"{signing_input}.{b64url(signature)}"


def damaged(fdp, token):
    """A real token with one fuzz-chosen edit: a character changed, cut or inserted."""
    if not token or fdp.ConsumeBool():
        return token
    at = fdp.ConsumeIntInRange(0, len(token) - 1)
    edit = fdp.ConsumeIntInRange(0, 2)
    if edit == 0:
        return token[:at] + fdp.ConsumeUnicodeNoSurrogates(1) + token[at + 1 :]
    if edit == 1:
        return token[:at]
    return token[:at] + fdp.ConsumeUnicodeNoSurrogates(4) + token[at:]


@atheris.instrument_func
def fuzz_value(fdp, surrogates=False):
    """A cookie value or a reader's argument: None means absent (or the default)."""
    choice = fdp.ConsumeIntInRange(0, 8)
    if choice == 0:
        return None
    if choice == 1:
        length = fdp.ConsumeIntInRange(0, 200)
        return fdp.ConsumeUnicode(length) if surrogates else fdp.ConsumeUnicodeNoSurrogates(length)
    if choice == 2:
        return base64.b64encode(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 200))).decode()
    if choice == 3:
        value = fuzz_object(fdp)
        if fdp.ConsumeBool():
            return model.header_value(value)
        # As any host may write it: JSON escapes, and a lone surrogate that decodes but that
        # UTF-8 cannot hold, in a value or in a key.
        surrogate = chr(fdp.ConsumeIntInRange(0xD800, 0xDFFF))
        key = surrogate if fdp.ConsumeBool() else "x"
        hostile = {"login": fdp.ConsumeBool(), key: [value, surrogate]}
        return base64.b64encode(json.dumps(hostile).encode()).decode()
    if choice == 4:
        # Nesting the module and the checks here both decode, or both refuse: clear of the
        # interpreter's recursion limit, where the two, at different stack depths, could differ.
        depth = fdp.ConsumeIntInRange(1, 900) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(1100, 3000)
        opening, closing = ("[", "]") if fdp.ConsumeBool() else ('{"a":', "}")
        text = '{"login": true, "x": ' + opening * depth + "0" + closing * depth + "}"
        return base64.b64encode(text.encode()).decode()
    if choice in (5, 6):
        return damaged(fdp, fdp.PickValueInList(GENUINE))
    return handmade_token(fdp)


# What the README promises, computed without the module.


def verified_claims(token):
    return model.verified_claims(token, FlaskToken.keys)


def outcome(call, *args):
    """("ok", result) or ("raised", the exception)."""
    try:
        return "ok", call(*args)
    except Exception as error:  # noqa: BLE001
        return "raised", error


def same(a, b):
    """Equal, also where JSON gave NaN (which equals nothing, itself included)."""
    if a == b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.isnan(a) and math.isnan(b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return False


@atheris.instrument_func
def expected_reading(kind, token, root):
    """("ok", what reader `kind` returns) or ("raised", the error type) for the claim sets the
    README says the readers do not survive."""
    status, result = outcome(model.reading, kind, token, FlaskToken.keys, root)
    return (status, type(result)) if status == "raised" else (status, result)


@atheris.instrument_func
def check_reader(kind, reader, argument, token, root):
    """`token` is what the reader should read: the argument when truthy, else the cookie."""
    got = outcome(reader) if argument is None else outcome(reader, argument)
    where = f"{kind} reader, argument {argument!r:.300}, token {token!r:.300}, root header {root!r:.300}"
    status, expected = expected_reading(kind, token, root)
    if status == "raised":
        # The README lets such errors through only for claim sets that a listed key signed.
        expect(verified_claims_signed(token), "an error for a token no listed key signed", where, expected)
        expect(got[0] == "raised" and type(got[1]) is expected, "a different outcome", where, got, expected)
        return
    expect(got[0] == "ok", "raised for a token", where, got)
    expect(type(got[1]) is tuple and same(got[1], expected), "a different result", where, got[1], expected)


def verified_claims_signed(token):
    """Whether a listed key signed `token` (its claims may still be refused)."""
    signing_input, _, signature = (token or "").rpartition(".")
    for key in FlaskToken.keys:
        digest = hmac.new(key.encode(), signing_input.encode("utf-8", "replace"), hashlib.sha512).digest()
        if b64url(digest) == signature:
            return True
    return False


def forwarded():
    return flask.request.headers.get("X-Forwarded-Host")


def expected_origin():
    return model.origin(forwarded(), flask.request.url_root)


def expected_root_domain():
    return model.root_domain(forwarded(), flask.request.url_root)


@atheris.instrument_func
def check_origin():
    for method, expected in [
        (FlaskToken.get_origin_fqdn, expected_origin()),
        (FlaskToken.get_root_domain, expected_root_domain()),
    ]:
        got = outcome(method)
        expect(got == ("ok", expected), "a host rule", method.__name__, dict(flask.request.headers), got)


class RecordingResponse(flask.Response):
    """A response that keeps each set_cookie call; with `write` it also sets the cookie.

    Without `write` the calls are only recorded."""

    def __init__(self, write):
        super().__init__()
        self.write = write
        self.written = []

    def set_cookie(self, key, value="", *args, **kwargs):
        self.written.append((key, value, kwargs))
        if self.write:
            super().set_cookie(key, value, *args, **kwargs)


@atheris.instrument_func
def check_switch(method, flag, root, write):
    resp = RecordingResponse(write)
    got = outcome(method, resp)
    where = f"{method.__name__}, root header {root!r:.300}"
    expect(got == ("ok", None), "switching the login flag failed", where, got)
    settings = model.switched_root_header(root, flag)
    if settings is None:
        expect(resp.written == [], "wrote a cookie without a usable root header", where, resp.written)
        return
    expect([name for name, _, _ in resp.written] == [ROOT], "wrote other cookies", where, resp.written)
    _, value, attributes = resp.written[0]
    expect(same(decoded_header(value), settings), "wrote another value", where, value)
    domain = model.cookie_domain(expected_root_domain())
    expected = {"max_age": model.HEADER_MAX_AGE, **({"domain": domain} if domain is not None else {})}
    expect(attributes == expected, "another cookie domain", where, attributes, expected)


@atheris.instrument_func
def check_header_reader(reader, argument, cookie_name, cookies):
    text = argument if argument else cookies.get(cookie_name)
    got = outcome(reader) if argument is None else outcome(reader, argument)
    expect(got[0] == "ok", "a header reader raised", reader, argument, got)
    expect(same(got[1], decoded_header(text)), "a header reader decoded differently", reader, argument, got)


def as_sent(text):
    """A header value as a WSGI server hands it over: latin-1 text of its UTF-8 bytes."""
    return text.replace("\r", "").replace("\n", "").encode(errors="replace").decode("latin-1")


def wire(fdp, length):
    """A random header value, as sent."""
    return as_sent(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, length)))


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    choice = fdp.ConsumeIntInRange(0, 3)
    host = None if choice == 0 else fdp.PickValueInList(HOSTS) if choice == 1 else wire(fdp, 40)
    host_header = wire(fdp, 24) if fdp.ConsumeBool() else None
    sent = {name: value for name in COOKIE_NAMES if (value := fuzz_value(fdp)) is not None}
    arguments = {kind: fuzz_value(fdp, surrogates=True) for kind in KINDS}
    header_argument = fuzz_value(fdp, surrogates=True)
    header_name = fdp.PickValueInList(COOKIE_NAMES + ["absent"])
    raw_cookie = "; ".join(f"{name}={value}" for name, value in sent.items())
    if fdp.ConsumeBool():
        raw_cookie += fdp.ConsumeUnicodeNoSurrogates(40)
    headers = {"Cookie": as_sent(raw_cookie)} if raw_cookie else {}
    if host is not None:
        headers["X-Forwarded-Host"] = host
    if host_header is not None:
        headers["Host"] = host_header

    with APP_OBJECT.test_request_context("/", base_url="http://internal/", headers=headers):
        cookies = dict(flask.request.cookies)  # what the module sees
        root = decoded_header(cookies.get(ROOT))

        for reader, name in [
            (FlaskToken.get_root_header_token, ROOT),
            (FlaskToken.get_app_header_token, APP),
        ]:
            for argument in (None, "", header_argument):
                check_header_reader(reader, argument, name, cookies)
        for argument in (None, header_argument):
            text = argument if argument else cookies.get(header_name)
            got = outcome(
                FlaskToken._parse_header_token, header_name, *([] if argument is None else [argument])
            )
            expect(
                got[0] == "ok" and same(got[1], decoded_header(text)), "_parse_header_token", argument, got
            )

        readers = {
            "access": FlaskToken.parse_access_token,
            "refresh": FlaskToken.parse_refresh_token,
            "signal": FlaskToken.parse_refresh_signal,
            "confirm": FlaskToken.parse_confirm_token,
            "login": FlaskToken.parse_login_token,
        }
        for kind, reader in readers.items():
            argument = arguments[kind]
            if kind in ("access", "refresh", "signal"):
                cookie = cookies.get(KINDS[kind])
                check_reader(kind, reader, None, cookie, root)
                if argument is not None:
                    check_reader(kind, reader, argument, argument if argument else cookie, root)
            else:
                check_reader(kind, reader, argument or "", argument or "", root)
            got = outcome(FlaskToken.parse_token, argument or "")
            expected = outcome(verified_claims, argument or "")
            expect(
                got[0] == expected[0] == "ok" and same(got[1], expected[1]),
                "parse_token differs from jwt.decode",
                argument,
                got,
                expected,
            )

        check_origin()
        check_switch(FlaskToken.remove_root_header_token, False, root, write=True)
        check_switch(FlaskToken.active_root_header_token, True, root, write=True)


def main():
    warnings.simplefilter("error")  # an unexpected warning is a finding too
    # Werkzeug warns about cookies over 4093 bytes; the module writes what it was given.
    warnings.filterwarnings("ignore", message=".*cookie is too large")
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
