"""The per-request cost of vok_token.flask on top of the FlaskToken calls it makes.

Run by hand:  python bench/bench_flask.py [--rounds 9] [--number 2000]

Two Flask applications answer the same requests through their WSGI entry, as a server would
call them: one on TokenManager with ``login_required`` and ``current_user``, one whose view
makes the same class calls written by hand (``parse_access_token``; for a refresh also
``parse_refresh_token``, the user lookup and ``set_access_token``). The difference is what the
extension adds: its before- and after-request hooks, the cross-site check, the forwarded-host
check, the decorator, the proxy, the cookie attributes and the Vary header. The two take turns
in every round; the table gives medians over the rounds.
"""

import argparse
import io
import statistics
import time

import flask
from vok_engine import Acl
from werkzeug.test import EnvironBuilder

from vok_token.flask import TokenManager, current_user, login_required
from vok_token.token import FlaskToken

KEY = "bench-signing-key-" + "b" * 64
ACL = Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice", "role": "editor"}
INFO = {"session": 1}


def load_user(user_id, token_info):
    return ACL, PROFILE


def extension_app():
    app = flask.Flask("bench_extension")
    app.config["VOK_TOKEN_KEYS"] = [KEY]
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
    cookie = "; ".join(f"{getattr(token_class, name)}={values[kind]}" for name, kind in cookies)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--number", type=int, default=2000)
    args = parser.parse_args()
    apps = {"hand": hand_app(), "extension": extension_app()}
    print(f"{'request':46} {'hand µs':>9} {'extension µs':>13} {'ratio':>7} {'added µs':>9}")
    for scenario in SCENARIOS:
        runs = {name: runner(app, cls, scenario) for name, (app, cls) in apps.items()}
        times = {name: [] for name in runs}
        order = list(runs)
        for _ in range(args.rounds):
            for name in order:
                times[name].append(per_call(runs[name], args.number))
            order.reverse()
        hand = statistics.median(times["hand"]) * 1e6
        ours = statistics.median(times["extension"]) * 1e6
        print(f"{scenario:46} {hand:9.1f} {ours:13.1f} {ours / hand:7.3f} {ours - hand:9.1f}")


if __name__ == "__main__":
    main()
