"""The per-request cost of vok_token.flask on top of the FlaskToken calls it makes.

Run by hand:  python bench/bench_flask.py [--rounds 9] [--number 2000]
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

``--instructions`` counts the instructions of each cell under callgrind instead (as
bench/count_instructions.py does for the class): a figure that does not depend on what else
the machine is doing.
"""

import argparse
import atexit
import io
import secrets
import shutil
import statistics
import tempfile
import time

import flask
from callgrind import count_loops  # beside this script
from vok_engine import Acl
from werkzeug.test import EnvironBuilder

from vok_token.flask import TokenManager, current_user, login_required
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


def tables():
    """Each table: its column names (what is compared, the two sides) and its rows (the
    label, the request, the app of each side)."""
    hand, extension = hand_app(), extension_app()
    unchecked = extension_app(STORE=None)
    get = "GET, valid access token"
    stores = [
        (f"{get}: {name}", get, unchecked, extension_app(STORE=url)) for name, url in store_urls().items()
    ]
    checked = extension_app(CHECK_EVERY_REQUEST=True)
    return [
        (("request", "hand", "extension"), [(s, s, hand, extension) for s in SCENARIOS]),
        (("the logout check, by store", "no store", "store"), stores),
        (("VOK_TOKEN_CHECK_EVERY_REQUEST", "off", "on"), [(get, get, extension, checked)]),
    ]


def timed(args):
    for index, ((heading, left, right), rows) in enumerate(tables()):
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
    for table, ((_heading, left, right), rows) in enumerate(tables()):
        for label, scenario, left_app, right_app in rows:
            for side, app in ((left, left_app), (right, right_app)):
                run = runner(*app, scenario)
                for _ in range(3):  # every path warmed up, uncounted
                    run()
                print(f"LOOP {table}\t{label}\t{side}", flush=True)
                exec(f"for _ in range({args.number}):\n    run()\n", {"run": run})  # noqa: S102


def counted(args):
    """Instructions per request, counted by callgrind: the same figure on a busy machine."""
    loops = count_loops(__file__, [f"--number={args.number}"])
    cells = {tuple(label): count / args.number for label, count in loops}
    for index, ((heading, left, right), rows) in enumerate(tables()):
        if index:
            print()
        print(f"{heading:46} {left + ' instr':>13} {right + ' instr':>15} {'ratio':>7} {'added':>9}")
        for label, _, _, _ in rows:
            theirs, ours = cells[(str(index), label, left)], cells[(str(index), label, right)]
            print(f"{label:46} {theirs:13,.0f} {ours:15,.0f} {ours / theirs:7.3f} {ours - theirs:9,.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument(
        "--instructions", action="store_true", help="count instructions under callgrind instead of timing"
    )
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        count_inside(args)
    elif args.instructions:
        counted(args)
    else:
        timed(args)


if __name__ == "__main__":
    main()
