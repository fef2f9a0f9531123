#!/usr/bin/env python3
"""atheris target: the cookie and header writers and the origin rules, through the Flask layer.

Each input becomes one request to an application on ``vok_token.flask`` that trusts 0, 1 or
2 proxies, with a hostile or ordinary ``X-Forwarded-Host`` (a comma-separated list of
entries a client put in front and entries a proxy added), a ``Host`` header, a method, an
``Origin`` and a ``Sec-Fetch-Site`` header, and cookies. The view then does one of: a login
with a fuzz-chosen user, profile, app menu and root menu; a logout; the header writers called
through the class with fuzz-chosen arguments; ``safe_next`` on a fuzz-chosen target. What is
checked, each against a rule computed here without the module:

- the extension leaves in the environ the one forwarded entry the trusted proxy added, or none;
  the class's ``get_origin_fqdn`` never names an entry the client put in front of it;
- an unsafe method is refused with 403 exactly when the Fetch-Metadata rule says cross-site;
- every ``Set-Cookie`` line parses back, as a browser parses it, to the value and attributes
  asked for: HttpOnly on the token cookies and the login marker only, SameSite=Lax on all, no
  Secure over HTTP, a ``Domain`` only on the root header and the marker, the same on both and
  only the root domain of the origin host, never a header or attribute that a forwarded host
  or a value smuggled in;
- the root and app headers decode to the settings the README describes for the arguments; a
  root header holding text UTF-8 cannot encode (an escaped lone surrogate) is replaced by a
  well-formed one at a login or logout;
- the login's access token reads back as the user logged in;
- ``safe_next`` gives the target only if a browser resolving it stays on the same host.

Anything else raises FuzzFinding (or crashes), which atheris reports with the input.

    bash tools/fuzz_writers.sh 600                                                     # ten minutes
    PYTHONPATH=tests python fuzz/fuzz_writers.py -runs=0 build/fuzz-writers/crash-<hash>   # replay one input
"""

import base64
import json
import logging
import re
import sys
import types
import warnings
from urllib.parse import urljoin, urlsplit

import atheris

with atheris.instrument_imports(include=["vok_token.flask", "vok_token.hosts", "werkzeug", "vok_engine"]):
    import vok_engine
    import werkzeug  # noqa: F401

    from vok_token.flask import TokenManager, current_user, safe_next
    from vok_token.flask.login_flow import cookie_writer
    from vok_token.flask.state import current_app_state
    from vok_token.hosts import is_plain_host


def instrument_loaded(package):
    """Instruments the functions of the loaded modules of `package` in place.

    instrument_imports passes over modules that an editable install's import hook loads (it
    wraps their loader), as the development environment loads vok_token: their functions,
    and those of their classes, are instrumented here instead. A function already
    instrumented by the import hook (an installed vok_token) is left as it is.
    """
    for name, module in list(sys.modules.items()):
        if module is None or not (name == package or name.startswith(package + ".")):
            continue
        for value in vars(module).values():
            members = vars(value).values() if isinstance(value, type) else [value]
            for member in members:
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                elif isinstance(member, property):
                    member = member.fget
                if (
                    isinstance(member, types.FunctionType)
                    and member.__module__ == name
                    and not getattr(member, "_vok_instrumented", False)
                ):
                    atheris.instrument_func(member)
                    member._vok_instrumented = True


instrument_loaded("vok_token")

import flask

# The class's own rules, stated once in the tests' model.
from werkzeug.http import parse_cookie
from werkzeug.test import EnvironBuilder

from vok_token.token import FlaskToken

# Refusals are logged with their reasons; the checks here read the responses instead.
logging.getLogger("vok_token").setLevel(logging.ERROR)

KEY = "writer-fuzz-key-01-" + "w" * 64
MAX_AGE = 67108864
TOKEN_COOKIES = ("vok_access_token", "vok_refresh_token", "vok_refresh_signal")
ROOT, APP = "vok_root_header_token", "vok_app_header_token"
MARKER = "vok_login"  # the current login's id, beside the root header and with its Domain
HTTP_ONLY = (*TOKEN_COOKIES, MARKER)
SAFE = {"GET", "HEAD", "OPTIONS", "TRACE"}
TRUSTED = "https://portal.example.org"

# Forwarded-host entries a proxy would add, and some an attacker would put in front.
HOSTS = [
    "app.example.org",
    "app.example.org:8443",
    "example.org",
    "localhost",
    "192.0.2.7",
    "[2001:db8::7]:8443",
    "a.b_c.d",
    "a.b.c;Path=/x",
    "a.evil.com; Domain=evil.com",
    "evil.com\r\nSet-Cookie: x=1",
    "a.b.c:@evil.com",
    "x" * 64 + ".b.c",
    "a..b",
    "",
    " ",
    "\u00e9.example.org",
]
SITES = [None, "same-origin", "same-site", "cross-site", "none", "Same-Origin", ""]
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]
ACTIONS = ["login", "logout", "headers", "next", "origin"]

# Root headers whose JSON escapes spell a lone surrogate: they decode, but cannot be encoded
# again; a login or logout replaces them with a well-formed header.
UNWRITABLE = [
    {"x": "\ud800"},
    {"login": False, "\udc80": 1},
    {"login": True, "root_menu": {"mail": {"url": "https://mail.example.org", "title": "\udfff"}}},
]

COOKIE_ATTRIBUTES = {"domain", "expires", "max-age", "path", "httponly", "samesite", "secure"}


class FuzzFinding(AssertionError):
    pass


def expect(condition, message, *details):
    if not condition:
        raise FuzzFinding(message + "".join(f"\n  {detail!r:.2000}" for detail in details))


def make_app(hops):
    app = flask.Flask(f"writers_{hops}")
    app.config.update(
        VOK_TOKEN_KEYS=[KEY],
        VOK_TOKEN_TRUST_FORWARDED_HOST=hops,
        VOK_TOKEN_TRUSTED_ORIGINS=[TRUSTED],
        VOK_TOKEN_APP_NAME="Mail",
        VOK_TOKEN_APP_INFO={"Inbox": "/", "status": {"role": "Role"}},
        # Secure as the request's scheme, the plain cookie names: the rules checked below.
        VOK_TOKEN_COOKIE_SECURE="request",
    )
    manager = TokenManager(app)
    manager.user_loader(lambda user_id, info: (vok_engine.Acl([]), {}))

    @app.route("/w", methods=METHODS)
    def view():
        seen = SEEN
        seen["forwarded"] = flask.request.environ.get("HTTP_X_FORWARDED_HOST")
        seen["origin"] = FlaskToken.get_origin_fqdn()
        seen["own_host"] = flask.request.url_root.split("://")[1].split("/")[0]
        seen["root_domain"] = FlaskToken.get_root_domain()
        plan = PLAN
        response = flask.make_response("ok")
        if plan["action"] == "login":
            manager.login(response, *plan["login"])
            seen["user"] = current_user.id
        elif plan["action"] == "logout":
            manager.logout(response)
            seen["user"] = current_user.id
        elif plan["action"] == "headers":
            cls, writer = manager.token_class, cookie_writer(current_app_state(), response)
            name, info, profile, value = plan["headers"]
            cls.set_app_header_token(writer, name, dict(info), profile)
            cls._set_root_header_token(writer, value)
        elif plan["action"] == "next":
            seen["next"] = safe_next(plan["next"])
        return response

    return app, manager


APPS = [make_app(hops) for hops in (0, 1, 2)]
FlaskToken.keys = [KEY]  # reads the login's access token back below
# The current input's plan for the view, and what the view saw.
PLAN: dict = {}
SEEN: dict = {}


def text(fdp, length):
    return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, length))


def as_sent(value):
    """A header value as a WSGI server hands it over: latin-1 text of its UTF-8 bytes."""
    return value.replace("\r", "").replace("\n", "").encode(errors="replace").decode("latin-1")


@atheris.instrument_func
def json_value(fdp, depth=0):
    choice = fdp.ConsumeIntInRange(0, 8 if depth < 3 else 4)
    if choice == 0:
        return None
    if choice == 1:
        return fdp.ConsumeBool()
    if choice == 2:
        return fdp.ConsumeInt(4)
    if choice in (3, 4):
        return text(fdp, 16)
    if choice in (5, 6):
        return [json_value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    names = ["user_name", "nick_name", "role", "search", "status", "login", "apps", "Inbox"]
    return {
        (fdp.PickValueInList(names) if fdp.ConsumeBool() else text(fdp, 6)): json_value(fdp, depth + 1)
        for _ in range(fdp.ConsumeIntInRange(0, 4))
    }


def forwarded_header(fdp):
    if fdp.ConsumeIntInRange(0, 4) == 0:
        return None
    entries = []
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        entry = fdp.PickValueInList(HOSTS) if fdp.ConsumeBool() else as_sent(text(fdp, 30))
        entries.append(" " * fdp.ConsumeIntInRange(0, 2) + entry)
    return as_sent(",".join(entries))


def plan_request(fdp):
    method = fdp.PickValueInList(METHODS)
    headers = {}
    forwarded = forwarded_header(fdp)
    if forwarded is not None:
        headers["X-Forwarded-Host"] = forwarded
    host = fdp.PickValueInList(["internal", "app.example.org", "localhost:5000", None])
    if host is None:
        host = as_sent(text(fdp, 24)) or "internal"
    site = fdp.PickValueInList(SITES)
    if site is not None:
        headers["Sec-Fetch-Site"] = site
    origin_choice = fdp.ConsumeIntInRange(0, 4)
    if origin_choice == 1:
        headers["Origin"] = f"http://{host}"
    elif origin_choice == 2:
        headers["Origin"] = TRUSTED
    elif origin_choice == 3:
        headers["Origin"] = "http://" + (forwarded or "").split(",")[-1].strip()
    elif origin_choice == 4:
        headers["Origin"] = as_sent(text(fdp, 40))
    unwritable = False
    if fdp.ConsumeBool():
        choice = fdp.ConsumeIntInRange(0, 2)
        if choice == 2:
            root, unwritable = fdp.PickValueInList(UNWRITABLE), True
        else:
            root = {"login": fdp.ConsumeBool(), "root_menu": {}} if choice == 0 else json_value(fdp)
        root_cookie = base64.b64encode(json.dumps(root).encode()).decode()
        headers["Cookie"] = f"{ROOT}={root_cookie}"
    action = fdp.PickValueInList(ACTIONS)
    plan = {"action": action, "unwritable": unwritable}
    if action == "login":
        profile = json_value(fdp)
        profile = profile if isinstance(profile, dict) else {"nick_name": text(fdp, 10)}
        apps = [text(fdp, 12) for _ in range(fdp.ConsumeIntInRange(0, 3))] if fdp.ConsumeBool() else None
        user_id = text(fdp, 20) or "alice"
        plan["login"] = (user_id, vok_engine.Acl([["mail/*", "read"]]), profile, {"session": 1}, apps)
    elif action == "headers":
        info = json_value(fdp)
        info = info if isinstance(info, dict) else {}
        if not isinstance(info.get("status", {}), dict):
            del info["status"]  # documented: a status that is not a dict raises AttributeError
        profile = json_value(fdp)
        profile = profile if isinstance(profile, dict) else {}
        value = (
            base64.b64encode(json.dumps(json_value(fdp)).encode()).decode()
            if fdp.ConsumeBool()
            else text(fdp, 40)
        )
        plan["headers"] = (text(fdp, 12), info, profile, value)
    elif action == "next":
        plan["next"] = text(fdp, 60) if fdp.ConsumeBool() else "/" + text(fdp, 30)
    return method, host, headers, plan


# The rules, computed without the module.


def trusted_entry(header, hops):
    """The forwarded host the application may pass on: the one the nearest trusted proxy added."""
    if header is None or hops == 0:
        return None
    values = header.split(",")
    if hops > len(values):
        return None
    chosen = values[-hops].strip()
    return chosen if is_plain_host(chosen) else None


def refused(method, headers, host, forwarded):
    """Whether the cross-site check must refuse the request."""
    if method in SAFE:
        return False
    origin, site = headers.get("Origin"), headers.get("Sec-Fetch-Site")
    if site == "same-origin" or (site is None and origin is None):
        return False
    if origin is not None and normal_origin(origin) == TRUSTED:
        return False
    if site is not None:
        return site != "none"
    given = normal_origin(origin)
    return given is None or given != normal_origin(f"http://{forwarded or host}")


def normal_origin(value):
    """An http(s) origin with a plain host, in lower case without the default port."""
    value = value.strip().lower()
    scheme, separator, host = value.partition("://")
    if scheme not in ("http", "https") or not separator or not is_plain_host(host):
        return None
    return value.removesuffix({"http": ":80", "https": ":443"}[scheme])


def parse_set_cookie(line):
    """A Set-Cookie line as a browser reads it: (name, value, {attribute: value})."""
    expect("\r" not in line and "\n" not in line, "a line break in Set-Cookie", line)
    pair, *rest = line.split(";")
    name, equals, value = pair.partition("=")
    expect(equals == "=", "no name=value", line)
    attributes = {}
    for part in rest:
        key, _, attribute = part.strip().partition("=")
        key = key.lower()
        expect(key in COOKIE_ATTRIBUTES and key not in attributes, "an unexpected attribute", line)
        attributes[key] = attribute
    # A quoted value (Werkzeug quotes what a cookie cannot hold) is read back as a browser's
    # server would: Werkzeug's own cookie parser.
    parsed = parse_cookie(f"{name.strip()}={value.strip()}")
    expect(list(parsed) == [name.strip()], "the cookie does not parse back", line, parsed)
    return name.strip(), parsed[name.strip()], attributes


def ascii_host(host):
    try:
        return host.encode("idna").decode("ascii")
    except UnicodeError:
        return host


def decoded(value):
    return json.loads(base64.b64decode(value.encode()).decode())


def app_status(info, profile):
    """The app header's status, as the README and tests/test_app_header.py describe it."""
    status = info.get("status")
    fields = status if isinstance(status, dict) else {}
    result = {field: profile.get(field, "") for field in fields}
    if "user_name" not in result and "nick_name" not in result:
        user_name, nick_name = profile.get("user_name", ""), profile.get("nick_name", "")
        result["nick_name"] = "New User" if user_name == nick_name else nick_name
    return result


@atheris.instrument_func
def check_cookies(lines, plan, seen):
    root_domain = seen["root_domain"]
    domain_host = root_domain.partition(":")[0] if not root_domain.startswith("[") else root_domain
    names = []
    domains = {}
    for line in lines:
        name, value, attributes = parse_set_cookie(line)
        names.append(name)
        where = (line, seen)
        expect(attributes.get("samesite") == "Lax", "SameSite missing", *where)
        expect("secure" not in attributes, "Secure over plain HTTP", *where)
        expect(("httponly" in attributes) == (name in HTTP_ONLY), "HttpOnly on the wrong cookie", *where)
        expect(attributes.get("path") == "/", "another path", *where)
        if "domain" in attributes:
            expect(name in (ROOT, MARKER), "a Domain on a host-only cookie", *where)
            # Werkzeug decodes a punycode Host in url_root and encodes the Domain again.
            ascii_domain = ascii_host(domain_host)
            expect(attributes["domain"] == ascii_domain, "a Domain other than the root domain", *where)
            expect(is_plain_host(attributes["domain"]), "a Domain that is no host name", *where)
            origin_host = ascii_host(seen["origin"].partition(":")[0]).lower()
            expect(
                origin_host == ascii_domain.lower() or origin_host.endswith("." + ascii_domain.lower()),
                "a Domain the origin host is not in",
                *where,
            )
        if name in (ROOT, MARKER):
            domains[name] = attributes.get("domain")
        if name in (ROOT, MARKER) and "max-age" in attributes and attributes["max-age"] != "0":
            expect(attributes["max-age"] == str(MAX_AGE), "root header lifetime", *where)
        if plan["action"] == "login" and name == "vok_access_token":
            expect(
                FlaskToken.parse_token(value).get("user_id") == plan["login"][0], "access token user", *where
            )
        if plan["action"] == "headers" and name == APP:
            _, info, profile, _ = plan["headers"]
            menu = {k: v for k, v in info.items() if k not in ("search", "status")}
            want = {
                "app_name": plan["headers"][0],
                "app_menu": menu,
                "app_search": info.get("search"),
                "app_status": app_status(info, profile),
            }
            expect(decoded(value) == want, "app header settings", *where, want)
        if plan["action"] == "headers" and name == ROOT:
            expect(value == plan["headers"][3], "the root header as given", *where)
        if plan["unwritable"] and name == ROOT and plan["action"] in ("login", "logout"):
            got = decoded(value)
            expect(
                list(got) == ["login", "root_menu", "root_search", "root_status"]
                and got["login"] is (plan["action"] == "login"),
                "a root header that cannot be written back was not replaced",
                *where,
            )
        if plan["action"] == "login" and name == ROOT and plan["login"][4] is not None:
            got = decoded(value)
            expect(
                got["login"] is True and set(got["root_menu"]) == set(plan["login"][4]), "root menu", *where
            )
    if len(domains) == 2:
        expect(domains[ROOT] == domains[MARKER], "the marker and the root header on different domains", lines)
    if plan["action"] == "login":
        expect(sorted(set(names)) == sorted({*TOKEN_COOKIES, ROOT, APP, MARKER}), "login cookies", names)
    if plan["action"] == "logout":
        expect({*TOKEN_COOKIES, APP} <= set(names), "logout cookies", names)


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    hops = fdp.ConsumeIntInRange(0, 2)
    app, _ = APPS[hops]
    method, host, headers, plan = plan_request(fdp)
    try:
        environ = EnvironBuilder(
            "/w", method=method, headers=headers, base_url=f"http://{host}/"
        ).get_environ()
    except ValueError:
        return  # Werkzeug's test tools refuse the URL; a server would refuse the request line
    statuses = []

    def start_response(status, response_headers, exc_info=None):
        statuses.append((status, response_headers))

    PLAN.clear()
    PLAN.update(plan)
    SEEN.clear()
    seen = SEEN
    body = b"".join(app(environ, start_response))
    status, response_headers = statuses[-1]
    code = int(status.split()[0])
    forwarded = headers.get("X-Forwarded-Host")
    chosen = trusted_entry(forwarded, hops)
    if refused(method, headers, flask.Request(environ).host, chosen):
        expect(code == 403, "a cross-site request passed", method, headers, status)
        return
    expect(code == 200, "a request failed", method, headers, status, body[:300])
    expect(seen.get("forwarded") == chosen, "the forwarded host left to the class", forwarded, hops, seen)
    if chosen is not None:
        expect(seen["origin"] == chosen, "the origin is not the trusted entry", forwarded, hops, seen)
    else:
        expect(seen["origin"] == seen["own_host"], "the origin is not the request's host", headers, seen)
    lines = [value for name, value in response_headers if name.lower() == "set-cookie"]
    check_cookies(lines, plan, seen)
    if plan["action"] == "next":
        given, got = plan["next"], seen["next"]
        expect(got in (given, "/"), "safe_next made up a target", given, got)
        if got == given:
            # A browser drops tabs and newlines and reads a backslash as a slash.
            cleaned = re.sub(r"[\t\n\r]", "", got).replace("\\", "/")
            target = urlsplit(urljoin("http://site.example/", cleaned))
            expect(target.netloc == "site.example", "safe_next leaves the site", given, target)


def main():
    warnings.simplefilter("error")
    warnings.filterwarnings("ignore", message=".*cookie is too large")
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
