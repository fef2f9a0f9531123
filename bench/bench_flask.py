"""The per-request cost of vok_token.flask on top of the FlaskToken calls it makes.

Run by hand:  python bench/bench_flask.py [--rounds 9] [--number 2000] [--table cache ...]
              python bench/bench_flask.py --instructions [--number 200]   (needs valgrind)

Two Flask applications answer the same requests through their WSGI entry, as a server would
call them: one on TokenManager with ``login_required`` and ``current_user``, one whose view
makes the same class calls written by hand (``parse_access_token``; for a refresh also
``parse_refresh_token``, the user lookup and ``set_access_token``). The difference is what the
extension adds: its before- and after-request hooks, the cross-site check, the forwarded-host
check, the decorator, the proxy, the cookie attributes and the Vary header. The two take turns
in every round; the table gives medians over the rounds.

The same table has a login and a logout. The login is a form POST to a view that calls
``tokens.login(response, user_id, acl, profile)``, each time for a user of its own; by hand,
``set_access_token``, ``set_refresh_token``, ``set_root_header_token`` and
``set_app_header_token``. The logout is a POST with every cookie a logged-in browser sends
(the tokens, the header cookies, the marker) to a view that calls ``tokens.logout``; by hand,
``remove_all_tokens``. Each logout ends a login of its own, made before the loop: a logout of
a login already ended is not the common case. Here the extension also writes the store (the
login's records, the logout's), an SQLite file in a temporary folder.

A second table gives the cost of checking every request against the logouts, per store: the
same request with a valid access token through the extension with no store (no check) and
with each store, whose watch of recent logouts answers from memory kept in step. SQLite uses a
file in a temporary folder; Redis a redis-server started on a free loopback port (skipped
where redis-server is missing; run with ``PYTHONPATH=tests`` for its fixture).

A third table gives the cost of ``VOK_TOKEN_CHECK_EVERY_REQUEST = True``: the same request
with a valid access token through the extension with the setting off and on, taking turns.
The user loader here returns at once, so the difference is what the extension adds to call
it; an application's loader adds its own lookup.

A fourth table gives the cost saved by ``VOK_TOKEN_VERIFIED_CACHE_SIZE``: the logged-in GET
and POST through the extension with the verified-token cache off (0) and on (the default),
taking turns. Each request sends the same access token, as a browser does for the token's
lifetime, so every request after the first is answered from the cache. The other tables
have the cache off, so that they compare the same token work on both sides.

``--cache-figures`` prints what the cache costs: the bytes of memory per entry for the access
token of these requests (traced while the cache fills with distinct tokens of the same shape),
and the µs of each way to copy a kept claim set out that was considered.

``--instructions`` counts the instructions of each cell under callgrind instead (as
bench/count_instructions.py does for the class): a figure that does not depend on what else
the machine is doing. ``--table`` picks tables by name (``extension``, ``stores``,
``check-every-request``, ``cache``); by default all four run.
"""

import argparse
import atexit
import base64
import copy
import gc
import io
import itertools
import json
import marshal
import secrets
import shutil
import tempfile
import time
import timeit
import tracemalloc

import flask
from callgrind import count_loops  # beside this script
from timing import medians  # beside this script
from vok_engine import Acl
from werkzeug.test import EnvironBuilder

from vok_token.flask import TokenManager, current_user, login_required, token_cache
from vok_token.token import FlaskToken

KEY = "bench-signing-key-" + "b" * 64
ACL = Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice", "role": "editor"}
# Every token of a login carries its id, and the browser's marker cookie names that login.
# A login of its own each run: the store may be the instance folder's, where other logins of
# alice end the oldest.
LOGIN_ID = secrets.token_urlsafe(16)
INFO = {"session": 1, "login_id": LOGIN_ID, "login_began": int(time.time())}
MARKER = f"vok_login={LOGIN_ID}"


def load_user(user_id, token_info):
    return ACL, PROFILE


def extension_app(**settings):
    app = flask.Flask("bench_extension")
    app.config["VOK_TOKEN_KEYS"] = [KEY]
    app.config["VOK_TOKEN_VERIFIED_CACHE_SIZE"] = 0  # the fourth table turns it on
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    manager = TokenManager(app)
    manager.user_loader(load_user)
    users = itertools.count(1)

    @app.route("/private", methods=["GET", "POST"])
    @login_required
    def private():
        return current_user.id

    @app.post("/login")
    def login():
        # A user of their own each time: no login reaches VOK_TOKEN_LOGINS_PER_USER.
        return manager.login(flask.make_response("in"), f"user-{next(users)}", ACL, PROFILE)

    @app.post("/logout")
    def logout():
        return manager.logout(flask.make_response("out"))

    return app, manager.token_class


def hand_app():
    class HandToken(FlaskToken):
        pass

    HandToken.keys = [KEY]
    app = flask.Flask("bench_hand")

    @app.route("/private", methods=["GET", "POST"])
    def private():
        user_id, _, _, _ = HandToken.parse_access_token()
        if user_id:
            return user_id
        user_id, token_info = HandToken.parse_refresh_token()
        if not user_id:
            flask.abort(401)
        acl, profile = load_user(user_id, token_info)
        response = flask.make_response(user_id)
        return HandToken.set_access_token(response, user_id, acl, profile, token_info)

    @app.post("/login")
    def login():
        response = flask.make_response("in")
        info = {"session": 1, "login_id": LOGIN_ID, "login_began": int(time.time())}
        HandToken.set_access_token(response, "alice", ACL, PROFILE, info)
        HandToken.set_refresh_token(response, "alice", info)
        HandToken.set_root_header_token(response, {"apps": []})
        HandToken.set_app_header_token(response, "bench", {}, PROFILE)
        return response

    @app.post("/logout")
    def logout():
        return HandToken.remove_all_tokens(flask.make_response("out"))

    return app, HandToken


class CookieRecorder:
    """Stands for a response in the class's calls: keeps each cookie's value by name."""

    def __init__(self):
        self.values = {}

    def set_cookie(self, key, value="", *args, **kwargs):
        self.values[key] = value


def cookie_headers(token_class, cookies, count):
    """``count`` Cookie headers with the tokens named in ``cookies`` (one login: the given
    one; more: a login of their own each), each with the marker of its login."""
    headers = []
    with flask.Flask("bench_cookies").test_request_context():
        recorder = CookieRecorder()
        token_class.set_root_header_token(recorder, {"apps": ["mail"]})
        token_class.set_app_header_token(recorder, "bench", {}, PROFILE)
        for _ in range(count):
            info = INFO if count == 1 else {**INFO, "login_id": secrets.token_urlsafe(16)}
            pairs = [f"vok_login={info['login_id']}"] if cookies else []
            for kind in cookies:
                name = getattr(token_class, COOKIE_NAMES[kind])
                pairs.append(f"{name}={cookie_value(token_class, kind, info, recorder.values.get(name))}")
            headers.append("; ".join(pairs))
    return headers


def cookie_value(token_class, kind, info, header):
    """The value of a cookie of ``kind`` for a login with ``info``: a header cookie as written."""
    if kind == "access":
        return token_class.generate_access_token("alice", ACL, PROFILE, info)
    if kind == "signal":
        return token_class.generate_refresh_signal("alice", info)
    if kind == "refresh":
        return token_class.generate_refresh_token("alice", info)
    return header


def environ_factory(path, method, headers, **builder_args):
    """A function giving a fresh copy of one prebuilt WSGI environ, with the next of
    ``headers`` as its Cookie header (the last one again once they run out)."""
    builder = EnvironBuilder(path, method=method, **builder_args)
    body = builder.input_stream.read() if builder.input_stream is not None else b""
    template = builder.get_environ()
    cookies = iter(headers)
    last = [headers[0]]

    def make():
        environ = dict(template)
        environ["wsgi.input"] = io.BytesIO(body)
        cookie = last[0] = next(cookies, last[0])
        if cookie:
            environ["HTTP_COOKIE"] = cookie
        return environ

    return make


# Each kind of cookie a request may carry: the class setting of its name.
COOKIE_NAMES = {
    "access": "ACCESS_TOKEN_NAME",
    "signal": "REFRESH_SIGNAL_NAME",
    "refresh": "REFRESH_TOKEN_NAME",
    "root": "ROOT_HEADER_TOKEN_NAME",
    "app": "APP_HEADER_TOKEN_NAME",
}
SAME_ORIGIN = {"HTTP_SEC_FETCH_SITE": "same-origin", "HTTP_ORIGIN": "http://localhost"}
LOGOUT = "POST logout, every cookie of a login"
# name: (method, path, cookies sent, form data, extra environ)
SCENARIOS = {
    "GET, valid access token": ("GET", "/private", ("access",), None, {}),
    "POST form, same-origin, valid access token": (
        "POST",
        "/private",
        ("access",),
        {"title": "draft", "body": "x" * 500},
        SAME_ORIGIN,
    ),
    "GET, refresh (no access token)": ("GET", "/private", ("refresh",), None, {}),
    "POST login, a new browser": ("POST", "/login", (), {"user": "alice", "password": "x" * 20}, SAME_ORIGIN),
    LOGOUT: ("POST", "/logout", ("access", "signal", "refresh", "root", "app"), None, SAME_ORIGIN),
}


def set_cookies(headers):
    """The cookies a response sets: (name, value, whether it expires them)."""
    cookies = []
    for name, value in headers:
        if name == "Set-Cookie":
            pair, _, attributes = value.partition(";")
            key, _, cookie_value = pair.partition("=")
            cookies.append((key, cookie_value, "Max-Age=0" in attributes))
    return cookies


def check_answer(app, token_class, scenario, headers, cookie):
    """Raises AssertionError where a login or logout did not set or expire its cookies."""
    names = {kind: getattr(token_class, setting) for kind, setting in COOKIE_NAMES.items()}
    cookies = set_cookies(headers)
    if scenario.startswith("POST login"):
        written = {key for key, value, expired in cookies if value and not expired}
        assert written >= set(names.values()), (scenario, cookies)
    elif scenario == LOGOUT:
        expired = {key for key, _, gone in cookies if gone}
        assert expired >= {names["access"], names["signal"], names["refresh"], names["app"]}, cookies
        state = app.extensions.get("vok_token")
        if state is not None:  # the extension recorded the logout of the login it ended
            login_id = cookie.partition(";")[0].partition("=")[2]
            assert state.logins.records.is_revoked(login_id) is True, login_id


def runner(app, token_class, scenario, logins=1):
    """One request of ``scenario`` sent to ``app``, checked once; a logout ends one of
    ``logins`` logins made for it at each call."""
    method, path, cookies, data, extra_environ = SCENARIOS[scenario]
    headers = cookie_headers(token_class, cookies, logins if scenario == LOGOUT else 1)
    make = environ_factory(path, method, headers, data=data)
    answers = []

    def start_response(status, headers, exc_info=None):
        answers.append((status, headers))

    def run():
        environ = make()
        environ.update(extra_environ)
        for _ in app(environ, start_response):
            pass

    run()
    status, response_headers = answers[-1]
    assert status == "200 OK", (scenario, status)
    check_answer(app, token_class, scenario, response_headers, headers[0])
    answers.clear()
    return run


def store_urls():
    """The URL of each store to compare with none: memory, an SQLite file, a redis-server."""
    folder = tempfile.mkdtemp(prefix="bench-flask-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    urls = {"memory": "memory://", "sqlite": f"sqlite:////{folder.lstrip('/')}/logins.db"}
    try:
        from redis_server import RedisServer  # tests/redis_server.py, on PYTHONPATH
    except ImportError:
        return urls
    if shutil.which("redis-server") is not None:
        server = RedisServer(folder).start()
        atexit.register(server.stop)
        urls["redis"] = server.url
    return urls


TABLES = ("extension", "stores", "check-every-request", "cache")


def tables(names=TABLES):
    """Each table named: its column names (what is compared, the two sides) and its rows
    (the label, the request, the app of each side)."""
    get, post = "GET, valid access token", "POST form, same-origin, valid access token"
    urls = store_urls()
    made = {}
    if "extension" in names:
        # The default store, in a folder of its own: the logouts' records go with it.
        hand, extension = hand_app(), extension_app(STORE=urls["sqlite"])
        made["extension"] = (("request", "hand", "extension"), [(s, s, hand, extension) for s in SCENARIOS])
    if "stores" in names:
        unchecked = extension_app(STORE=None)
        stores = [(f"{get}: {name}", get, unchecked, extension_app(STORE=url)) for name, url in urls.items()]
        made["stores"] = (("the logout check, by store", "no store", "store"), stores)
    if "check-every-request" in names:
        extension = extension_app(STORE=urls["sqlite"])
        checked = extension_app(STORE=urls["sqlite"], CHECK_EVERY_REQUEST=True)
        made["check-every-request"] = (
            ("VOK_TOKEN_CHECK_EVERY_REQUEST", "off", "on"),
            [(get, get, extension, checked)],
        )
    if "cache" in names:
        off = extension_app(STORE=urls["sqlite"])
        on = extension_app(STORE=urls["sqlite"], VERIFIED_CACHE_SIZE=4096)
        made["cache"] = (
            ("VOK_TOKEN_VERIFIED_CACHE_SIZE", "off", "on"),
            [(s, s, off, on) for s in (get, post)],
        )
    return [made[name] for name in names]


def timed(args):
    for index, ((heading, left, right), rows) in enumerate(tables(args.table)):
        if index:
            print()
        print(f"{heading:46} {left + ' µs':>9} {right + ' µs':>13} {'ratio':>7} {'added µs':>9}")
        for label, scenario, left_app, right_app in rows:
            logins = 1 + args.rounds * args.number
            sides = ((left, left_app), (right, right_app))
            runs = {side: runner(*app, scenario, logins) for side, app in sides}
            times = medians(runs, args.rounds, args.number)
            ours, theirs = times[right], times[left]
            print(f"{label:46} {theirs:9.1f} {ours:13.1f} {ours / theirs:7.3f} {ours - theirs:9.1f}")


def count_inside(args):
    """The process callgrind measures: one exec() of a loop of requests per table cell.

    Every cell is made and warmed up before the first loop: a module imported on a path's
    first use runs through exec() too, and callgrind counts the loops as the last parts."""
    cells = []
    for table, ((_heading, left, right), rows) in enumerate(tables(args.table)):
        for label, scenario, left_app, right_app in rows:
            for side, app in ((left, left_app), (right, right_app)):
                run = runner(*app, scenario, logins=4 + args.number)
                for _ in range(3):  # every path warmed up, uncounted
                    run()
                cells.append((f"{table}\t{label}\t{side}", run))
    for label, run in cells:
        print(f"LOOP {label}", flush=True)
        exec(f"for _ in range({args.number}):\n    run()\n", {"run": run})  # noqa: S102


def counted(args):
    """Instructions per request, counted by callgrind: the same figure on a busy machine."""
    loops = count_loops(__file__, [f"--number={args.number}", *(f"--table={name}" for name in args.table)])
    cells = {tuple(label): count / args.number for label, count in loops}
    for index, ((heading, left, right), rows) in enumerate(tables(args.table)):
        if index:
            print()
        print(f"{heading:46} {left + ' instr':>13} {right + ' instr':>15} {'ratio':>7} {'added':>9}")
        for label, _, _, _ in rows:
            theirs, ours = cells[(str(index), label, left)], cells[(str(index), label, right)]
            print(f"{label:46} {theirs:13,.0f} {ours:15,.0f} {ours / theirs:7.3f} {ours - theirs:9,.0f}")


def cache_figures(args):
    """Bytes per entry of a full cache, and the µs of each way of copying a claim set out."""
    app, token_class = extension_app(STORE=None, VERIFIED_CACHE_SIZE=args.entries)
    cache = token_cache.verified_tokens(token_class)
    with app.test_request_context():

        def new_token(n):
            info = {**INFO, "login_id": secrets.token_urlsafe(16), "session": n}
            return token_class.generate_access_token("alice", ACL, PROFILE, info)

        sample = new_token(0)
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for n in range(args.entries):
            token_class.parse_token(new_token(n))  # the cache holds the only reference to the token
        gc.collect()
        used = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
    assert len(cache) == args.entries
    # A miss: each of as many new tokens read once, with the cache on and off, taking turns.
    with app.test_request_context():
        new_tokens = [new_token(n) for n in range(args.entries)]
    sides = {
        "off": extension_app(STORE=None)[1],
        "on": extension_app(STORE=None, VERIFIED_CACHE_SIZE=args.entries)[1],
    }
    misses = {side: 0.0 for side in sides}
    for start in range(0, len(new_tokens), 256):
        for side, cls in sides.items():
            began = time.perf_counter()
            for token in new_tokens[start : start + 256]:
                cls.parse_token(token)
            misses[side] += time.perf_counter() - began
    misses = {side: total / len(new_tokens) * 1e6 for side, total in misses.items()}
    claims = token_class.parse_token(sample)
    print(f"access token: {len(sample)} characters, claim set of {len(json.dumps(claims))} bytes as JSON")
    print(f"{args.entries:,} entries: {used / 1024:,.0f} KiB, {used / args.entries:,.0f} bytes per entry")
    print(f"a miss: {misses['on']:.1f} µs with the cache, {misses['off']:.1f} µs without it")
    print()
    payload = sample.split(".")[1]
    text = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))
    kept = marshal.dumps(claims)
    ways = {
        "marshal.loads of kept bytes (chosen)": lambda: marshal.loads(kept),
        "json.loads of the payload text": lambda: json.loads(text),
        "a hand-written copy of JSON values": lambda: json_copy(claims),
        "copy.deepcopy": lambda: copy.deepcopy(claims),
        "the whole hit: parse_token": lambda: token_class.parse_token(sample),
    }
    print(f"{'copying a claim set out':46} {'µs':>6}")
    for name, way in ways.items():
        best = min(timeit.repeat(way, number=args.number, repeat=args.rounds)) / args.number
        print(f"{name:46} {best * 1e6:6.2f}")


def json_copy(value):
    if type(value) is dict:
        return {key: json_copy(item) for key, item in value.items()}
    if type(value) is list:
        return [json_copy(item) for item in value]
    return value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument(
        "--instructions", action="store_true", help="count instructions under callgrind instead of timing"
    )
    parser.add_argument(
        "--table", action="append", choices=TABLES, help="run this table (repeat for more); default: all"
    )
    parser.add_argument("--cache-figures", action="store_true", help="memory per cache entry, cost of a copy")
    parser.add_argument("--entries", type=int, default=4096, help="entries for --cache-figures")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.table = args.table or list(TABLES)
    if args.cache_figures:
        cache_figures(args)
    elif args.inside:
        count_inside(args)
    elif args.instructions:
        counted(args)
    else:
        timed(args)


if __name__ == "__main__":
    main()
