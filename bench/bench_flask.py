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
import json
import marshal
import secrets
import shutil
import statistics
import tempfile
import time
import timeit
import tracemalloc

import flask
from callgrind import count_loops  # beside this script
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

    @app.route("/private", methods=["GET", "POST"])
    @login_required
    def private():
        return current_user.id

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

    return app, HandToken


def environ_factory(app, token_class, method, cookies, **builder_args):
    with app.test_request_context():
        access = token_class.generate_access_token("alice", ACL, PROFILE, INFO)
        refresh = token_class.generate_refresh_token("alice", INFO)
    values = {"access": access, "refresh": refresh}
    cookie = "; ".join([MARKER, *(f"{getattr(token_class, name)}={values[kind]}" for name, kind in cookies)])
    builder = EnvironBuilder("/private", method=method, headers={"Cookie": cookie}, **builder_args)
    body = builder.input_stream.read() if builder.input_stream is not None else b""
    template = builder.get_environ()

    def make():
        environ = dict(template)
        environ["wsgi.input"] = io.BytesIO(body)
        return environ

    return make


# name: (method, cookies as (class setting, token), form data, extra environ)
SAME_ORIGIN = {"HTTP_SEC_FETCH_SITE": "same-origin", "HTTP_ORIGIN": "http://localhost"}
SCENARIOS = {
    "GET, valid access token": ("GET", [("ACCESS_TOKEN_NAME", "access")], None, {}),
    "POST form, same-origin, valid access token": (
        "POST",
        [("ACCESS_TOKEN_NAME", "access")],
        {"title": "draft", "body": "x" * 500},
        SAME_ORIGIN,
    ),
    "GET, refresh (no access token)": ("GET", [("REFRESH_TOKEN_NAME", "refresh")], None, {}),
}


def runner(app, token_class, scenario):
    method, cookies, data, extra_environ = SCENARIOS[scenario]
    make = environ_factory(app, token_class, method, cookies, data=data)
    statuses = []

    def start_response(status, headers, exc_info=None):
        statuses.append(status)

    def run():
        environ = make()
        environ.update(extra_environ)
        for _ in app(environ, start_response):
            pass

    run()
    assert statuses[-1] == "200 OK", (scenario, statuses[-1])
    return run


def per_call(run, number):
    start = time.perf_counter()
    for _ in range(number):
        run()
    return (time.perf_counter() - start) / number


def medians(runs, rounds, number):
    """Median µs per call of each run, the runs taking turns in an order that turns."""
    times = {name: [] for name in runs}
    order = list(runs)
    for _ in range(rounds):
        for name in order:
            times[name].append(per_call(runs[name], number))
        order.reverse()
    return {name: statistics.median(values) * 1e6 for name, values in times.items()}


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
    made = {}
    if "extension" in names:
        hand, extension = hand_app(), extension_app()
        made["extension"] = (("request", "hand", "extension"), [(s, s, hand, extension) for s in SCENARIOS])
    if "stores" in names:
        unchecked = extension_app(STORE=None)
        stores = [
            (f"{get}: {name}", get, unchecked, extension_app(STORE=url)) for name, url in store_urls().items()
        ]
        made["stores"] = (("the logout check, by store", "no store", "store"), stores)
    if "check-every-request" in names:
        extension, checked = extension_app(), extension_app(CHECK_EVERY_REQUEST=True)
        made["check-every-request"] = (
            ("VOK_TOKEN_CHECK_EVERY_REQUEST", "off", "on"),
            [(get, get, extension, checked)],
        )
    if "cache" in names:
        off, on = extension_app(), extension_app(VERIFIED_CACHE_SIZE=4096)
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
            runs = {side: runner(*app, scenario) for side, app in ((left, left_app), (right, right_app))}
            times = medians(runs, args.rounds, args.number)
            ours, theirs = times[right], times[left]
            print(f"{label:46} {theirs:9.1f} {ours:13.1f} {ours / theirs:7.3f} {ours - theirs:9.1f}")


def count_inside(args):
    """The process callgrind measures: one exec() of a loop of requests per table cell."""
    for table, ((_heading, left, right), rows) in enumerate(tables(args.table)):
        for label, scenario, left_app, right_app in rows:
            for side, app in ((left, left_app), (right, right_app)):
                run = runner(*app, scenario)
                for _ in range(3):  # every path warmed up, uncounted
                    run()
                print(f"LOOP {table}\t{label}\t{side}", flush=True)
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
