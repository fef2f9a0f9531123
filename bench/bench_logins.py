"""What the list of each user's logins costs: a login, a refresh, a listing, ending logins.

Run by hand:  PYTHONPATH=tests python bench/bench_logins.py [--rounds 9] [--number 300]
              PYTHONPATH=tests python bench/bench_logins.py --instructions [--number 50]
              (the second needs valgrind)

For each store (memory, an SQLite file in a temporary folder, a redis-server started on a free
loopback port: skipped where redis-server is missing, and without ``PYTHONPATH=tests`` for its
fixture), two applications answer the same requests through their WSGI entry, as a server
would call them: one with the list of logins on (``VOK_TOKEN_LOGINS_PER_USER`` at its default),
one with it off (``0``). They take turns in every round; the table gives medians over the
rounds and the difference, on less off. The requests:

- a login: a form POST to a view that calls ``tokens.login``, with a fixed User-Agent. Each
  login is of a user of its own ("user-1", "user-2", ...): a user's map then holds one record,
  and no login made while timing reaches ``LOGINS_PER_USER`` and ends an older one.
- a refresh: a GET with the refresh token and the marker of a login that the app made, and no
  access token, so the extension renews the login on the way. With the list on, it reads the
  login's record and writes ``renewed`` again only once ``RENEWAL_RECORDED_EVERY`` (5 minutes)
  has passed. The bench sets that interval for each row: a day for the common refresh, which
  writes nothing, and 0 for the one that writes.

A second table gives the cost of ``tokens.logins("alice")`` with 5 logins of alice recorded
(list on only): one read of her map, one question to the store per login (was it logged out?)
and a device label for each, which ``ua-parser`` gives once per User-Agent and process.

A third gives the cost of ``tokens.end_logins`` for a user with 5 logins: 5 logins of a user
of their own recorded (``Registry.record_login``), and the same followed by
``end_logins(user_id)``, taking turns; the difference is what ending them costs.

``--instructions`` counts the instructions of each cell under callgrind instead (as
bench/bench_flask.py does): a figure that does not depend on what else the machine is doing.
"""

import argparse
import atexit
import io
import itertools
import json
import shutil
import tempfile

import flask
from callgrind import count_loops  # beside this script
from timing import medians  # beside this script
from vok_engine import Acl
from werkzeug.test import EnvironBuilder

from vok_token.flask import TokenManager, current_user, login_required
from vok_token.flask import registry as registry_module
from vok_token.flask.logins import new_login_id
from vok_token.flask.registry import RENEWAL_RECORDED_EVERY, map_key
from vok_token.store import MemoryStore

KEY = "bench-logins-signing-key-" + "b" * 64
ACL = Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice", "role": "editor"}
AGENT = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"
DEVICE = "Firefox 133 on Ubuntu"
SAME_ORIGIN = {"HTTP_SEC_FETCH_SITE": "same-origin", "HTTP_ORIGIN": "https://mail.example.com"}
LISTED = 5
#: The interval between two writes of ``renewed`` for each refresh row, in seconds.
INTERVALS = {"refresh, no write": 86400, "refresh, writing": 0}
SIDES = ("off", "on")


def load_user(user_id, token_info):
    return ACL, PROFILE


def make_app(store, side):
    """An app with the list of logins on or off. Its login view logs in the form's user, or
    else a user of its own ("user-1", "user-2", ...)."""
    app = flask.Flask(f"bench_logins_{side}")
    app.config["VOK_TOKEN_KEYS"] = [KEY]
    app.config["VOK_TOKEN_STORE"] = store
    if side == "off":
        app.config["VOK_TOKEN_LOGINS_PER_USER"] = 0
    tokens = TokenManager(app)
    tokens.user_loader(load_user)
    users = itertools.count(1)

    @app.post("/login")
    def login():
        user_id = flask.request.form.get("user") or f"user-{next(users)}"
        return tokens.login(flask.make_response("in"), user_id, ACL, PROFILE)

    @app.get("/private")
    @login_required
    def private():
        return current_user.id

    return app, tokens


def stores():
    """name -> a function giving a store of its own (or its URL) for one app."""
    folder = tempfile.mkdtemp(prefix="bench-logins-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    files = itertools.count()
    made = {"memory": MemoryStore, "sqlite": lambda: f"sqlite:////{folder.lstrip('/')}/{next(files)}.db"}
    try:
        from redis_server import RedisServer  # tests/redis_server.py, on PYTHONPATH
    except ImportError:
        return made
    if shutil.which("redis-server") is not None:
        server = RedisServer(folder).start()
        atexit.register(server.stop)
        databases = itertools.count()  # the server's databases 0 to 15
        made["redis"] = lambda: server.url.removesuffix("/0") + f"/{next(databases)}"
    return made


def environ_maker(path, method="GET", cookie=None, data=None):
    """A function giving a fresh copy of one prebuilt WSGI environ."""
    headers = {"User-Agent": AGENT, **({"Cookie": cookie} if cookie else {})}
    builder = EnvironBuilder(path, "https://mail.example.com/", method=method, headers=headers, data=data)
    template = builder.get_environ()
    body = template["wsgi.input"].read()
    if method == "POST":
        template.update(SAME_ORIGIN)

    def make():
        environ = dict(template)
        environ["wsgi.input"] = io.BytesIO(body)
        return environ

    return make


def sender(app, make):
    """A function sending one request to the app's WSGI entry; it gives the response's
    headers, and raises AssertionError for any status but 200."""
    answers = []

    def start_response(status, headers, exc_info=None):
        answers.append((status, headers))

    def send():
        for _ in app.wsgi_app(make(), start_response):
            pass
        status, headers = answers.pop()
        assert status == "200 OK", status
        return headers

    return send


def cookies_set(headers):
    """The cookies a response sets, by name."""
    cookies = (value.partition(";")[0].partition("=") for name, value in headers if name == "Set-Cookie")
    return {name: value for name, _, value in cookies}


def login_runner(app, tokens, side):
    """A login of a user of its own, checked: its tokens and marker set, and with the list on
    its record listed with the device label."""
    send = sender(app, environ_maker("/login", "POST", data={"title": "login"}))
    cookies = cookies_set(send())
    assert cookies.get(tokens.token_class.ACCESS_TOKEN_NAME) and cookies.get("vok_login"), cookies
    if side == "on":
        (listed,) = tokens.logins("user-1")
        assert (listed.id, listed.device) == (cookies["vok_login"], DEVICE), listed
    return send


def refresh_runner(app, tokens, side, interval):
    """A refresh of a login of bob, with ``interval`` seconds between two writes of its
    ``renewed``; checked: a new access token, and with the list on, a record renewed 100 s
    ago renewed again or left as it was."""
    cookies = cookies_set(sender(app, environ_maker("/login", "POST", data={"user": "bob"}))())
    login_id, refresh_name = cookies["vok_login"], tokens.token_class.REFRESH_TOKEN_NAME
    send = sender(
        app, environ_maker("/private", cookie=f"vok_login={login_id}; {refresh_name}={cookies[refresh_name]}")
    )

    def refresh():
        registry_module.RENEWAL_RECORDED_EVERY = interval
        try:
            return send()
        finally:  # for this request only: an app made later computes its map's lifetime from it
            registry_module.RENEWAL_RECORDED_EVERY = RENEWAL_RECORDED_EVERY

    if side == "on":
        store, key = app.extensions["vok_token"].registry.store, map_key("bob")
        record = json.loads(store.fields(key)[login_id])
        record["renewed"] -= 100
        store.set_field(key, login_id, json.dumps(record), 3600)
    cookies = cookies_set(refresh())
    assert cookies.get(tokens.token_class.ACCESS_TOKEN_NAME), cookies
    if side == "on":
        renewed = json.loads(store.fields(key)[login_id])["renewed"]
        assert (renewed > record["renewed"]) == (interval < 100), (interval, record, renewed)
    return refresh


def listing_runner(app, tokens):
    """``tokens.logins("alice")`` with LISTED logins of alice recorded, checked."""
    send = sender(app, environ_maker("/login", "POST", data={"user": "alice"}))
    for _ in range(LISTED):
        send()

    def listing():
        return tokens.logins("alice")

    listed = listing()  # and ua-parser's rules loaded, uncounted
    assert len(listed) == LISTED and {login.device for login in listed} == {DEVICE}, listed
    return listing


def ending_runners(app, tokens):
    """LISTED logins of a user of their own recorded, and the same followed by
    ``tokens.end_logins``; checked: every one of them ended, and listed no more."""
    registry, users = app.extensions["vok_token"].registry, itertools.count(1)

    def recorder(ending):
        def run():
            user_id = f"carol-{next(users)}"
            for _ in range(LISTED):
                registry.record_login(user_id, new_login_id(), False, app.name, AGENT, "203.0.113.7")
            if ending:
                assert tokens.end_logins(user_id) == LISTED
            return user_id

        return run

    runs = {"recorded": recorder(False), "and ended": recorder(True)}
    assert len(tokens.logins(runs["recorded"]())) == LISTED
    assert tokens.logins(runs["and ended"]()) == []
    return runs


def tables():
    """Each table: its heading, the names of its columns (one, or two to compare), and its
    rows (a label, and a run for each column). Each store's apps are made once and serve
    every row."""
    compared, listings, endings = [], [], []
    for name, make in stores().items():
        apps = {side: make_app(make(), side) for side in SIDES}
        compared.append((f"login: {name}", {side: login_runner(*apps[side], side) for side in SIDES}))
        for row, interval in INTERVALS.items():
            runs = {side: refresh_runner(*apps[side], side, interval) for side in SIDES}
            compared.append((f"{row}: {name}", runs))
        listings.append((f"tokens.logins: {name}", {"list on": listing_runner(*apps["on"])}))
        endings.append((f"{LISTED} logins: {name}", ending_runners(*apps["on"])))
    return [
        ("request", ("off", "on"), compared),
        (f"listing, {LISTED} logins recorded", ("list on",), listings),
        ("tokens.end_logins", ("recorded", "and ended"), endings),
    ]


def show(heading, columns, rows, unit, form):
    """Prints a table: each row's figure in each column; for two columns, their ratio and
    the difference, the right one less the left."""
    extra = ("ratio", "added") if len(columns) == 2 else ()
    names = [f"{name} {unit}" for name in columns]
    print(
        f"{heading:36}" + "".join(f"{name:>17}" for name in names) + "".join(f"{name:>10}" for name in extra)
    )
    for label, figures in rows:
        values = [figures[name] for name in columns]
        line = f"{label:36}" + "".join(f"{value:>17{form}}" for value in values)
        if extra:
            line += f"{values[1] / values[0]:10.3f}{values[1] - values[0]:>10{form}}"
        print(line)


def timed(args):
    for index, (heading, columns, rows) in enumerate(tables()):
        print("\n" * bool(index), end="")
        show(
            heading,
            columns,
            [(label, medians(runs, args.rounds, args.number)) for label, runs in rows],
            "µs",
            ",.1f",
        )


def count_inside(args):
    """The process callgrind measures: one exec() of a loop of calls per table cell."""
    for index, (_heading, _columns, rows) in enumerate(tables()):
        for label, runs in rows:
            for column, run in runs.items():
                for _ in range(3):  # every path warmed up, uncounted
                    run()
                print(f"LOOP {index}\t{label}\t{column}", flush=True)
                exec(f"for _ in range({args.number}):\n    run()\n", {"run": run})  # noqa: S102


def counted(args):
    """Instructions per call, counted by callgrind: the same figure on a busy machine."""
    loops = count_loops(__file__, [f"--number={args.number}"])
    counts = {tuple(label): count / args.number for label, count in loops}
    for index, (heading, columns, rows) in enumerate(tables()):
        print("\n" * bool(index), end="")
        figures = [
            (label, {column: counts[(str(index), label, column)] for column in columns}) for label, _ in rows
        ]
        show(heading, columns, figures, "instr", ",.0f")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--number", type=int, default=300)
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
