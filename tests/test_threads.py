"""Eight threads, each in a request context of its own, issuing and reading tokens at once.

Every method runs with the GIL held but calls back into Python (PyJWT, json, Werkzeug), and
the interpreter may switch threads inside any of those calls. Each thread works for its own
user on its own host, so a result that carries another thread's user, host or counter shows
state leaking between calls in flight. VOK_TOKEN_THREAD_REPEATS sets the rounds per thread.
"""

import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import flask
import pytest
import vok_engine
from support.helpers import set_cookies
from support.model import KEY, OLD_KEY, header_value

from vok_token.token import FlaskToken

THREADS = 8
REPEATS = int(os.environ.get("VOK_TOKEN_THREAD_REPEATS", "300"))


@pytest.fixture
def busy_switching():
    """Switches threads far more often than the default 5 ms, so calls in flight interleave."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(saved)


class User:
    """What thread `n` issues and expects back: nothing in it is shared with another thread."""

    def __init__(self, n):
        self.n = n
        self.user_id = f"user-{n}"
        self.acl = vok_engine.Acl([[f"app{n}/*", "read"], [f"user/{n}", "*"]])
        self.profile = {"user_name": self.user_id, "nick_name": f"Nick {n}", "thread": n}
        self.host = f"app{n}.site{n}.example"
        self.root_domain = f"site{n}.example"
        self.apps = [f"mail{n}", f"wiki{n}"]

    def cookie_header(self):
        access = FlaskToken.generate_access_token(self.user_id, self.acl, self.profile, {"from": "cookie"})
        refresh = FlaskToken.generate_refresh_token(self.user_id, {"from": "cookie", "thread": self.n})
        signal = FlaskToken.generate_refresh_signal(self.user_id, {"from": "cookie", "thread": self.n})
        root = header_value(
            {"login": True, "root_menu": {}, "root_search": None, "root_status": {"n": self.n}}
        )
        app = header_value(
            {"app_name": f"App {self.n}", "app_menu": {}, "app_search": None, "app_status": {}}
        )
        return "; ".join(
            [
                f"vok_access_token={access}",
                f"vok_refresh_token={refresh}",
                f"vok_refresh_signal={signal}",
                f"vok_root_header_token={root}",
                f"vok_app_header_token={app}",
            ]
        )

    def request_context(self, app):
        headers = {"Cookie": self.cookie_header(), "X-Forwarded-Host": self.host}
        return app.test_request_context("/", base_url="http://internal/", headers=headers)


def cookie_value(resp, name):
    (value,) = [value for cookie_name, value, _ in set_cookies(resp) if cookie_name == name]
    return value


def without_exp(token_info):
    assert isinstance(token_info.pop("exp"), int)
    return token_info


def one_round(user, i):
    """Issues and reads once through every path, checking each result is this thread's."""
    info = {"thread": user.n, "round": i}
    token = FlaskToken.generate_access_token(user.user_id, user.acl, user.profile, info)

    user_id, acl, profile, token_info = FlaskToken.parse_access_token(token)
    assert (user_id, acl, profile) == (user.user_id, user.acl, user.profile)
    assert (token_info["thread"], token_info["round"]) == (user.n, i)

    user_id, acl, profile, token_info = FlaskToken.parse_access_token()
    assert (user_id, acl, profile, token_info["from"]) == (user.user_id, user.acl, user.profile, "cookie")

    resp = flask.Response()
    assert FlaskToken.set_access_token(resp, user.user_id, user.acl, user.profile, info) is resp
    user_id, _, _, token_info = FlaskToken.parse_access_token(cookie_value(resp, "vok_access_token"))
    assert (user_id, token_info["round"]) == (user.user_id, i)

    resp = flask.Response()
    assert FlaskToken.set_refresh_token(resp, user.user_id, info) is resp
    for name, reader in [
        ("vok_refresh_token", FlaskToken.parse_refresh_token),
        ("vok_refresh_signal", FlaskToken.parse_refresh_signal),
    ]:
        user_id, token_info = reader(cookie_value(resp, name))
        assert (user_id, without_exp(token_info)) == (
            user.user_id,
            {**info, "name": name, "iss": "vok_token"},
        )
        user_id, token_info = reader()
        assert (user_id, token_info["thread"]) == (user.user_id, user.n)

    resp = flask.Response()
    assert FlaskToken.set_root_header_token(resp, {"apps": user.apps}) is None
    ((name, value, attributes),) = set_cookies(resp)
    assert (name, attributes["domain"]) == ("vok_root_header_token", user.root_domain)
    written = FlaskToken.get_root_header_token(value)
    assert written["root_menu"] == {
        app: {"url": f"https://{app}.{user.root_domain}", "title": app} for app in user.apps
    }
    assert FlaskToken.get_root_header_token()["root_status"] == {"n": user.n}
    assert FlaskToken.get_app_header_token()["app_name"] == f"App {user.n}"
    assert (FlaskToken.get_origin_fqdn(), FlaskToken.get_root_domain()) == (user.host, user.root_domain)


def run_in_threads(app, work):
    """Runs work(user) on THREADS threads, each inside its user's request context."""
    start = threading.Barrier(THREADS)

    def thread(n):
        user = User(n)
        with user.request_context(app):
            start.wait()
            return work(user)

    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        futures = [pool.submit(thread, n) for n in range(THREADS)]
        return [future.result() for future in futures]  # re-raises a thread's failure


def test_every_thread_gets_its_own_results(keys, app, busy_switching):
    def work(user):
        for i in range(REPEATS):
            one_round(user, i)
        return user.n

    assert run_in_threads(app, work) == list(range(THREADS))


def test_reads_succeed_while_keys_rotate_in_front(app, busy_switching):
    """One thread rotates keys as the README describes while the others read.

    The rotator puts a new key in front and drops a spare key from the end, once per round
    of its own reading. A list iterator that sees an insertion in front only meets a key
    again, and removing the last entry moves no other key, so every key that stays in the
    list is still tried: tokens signed with the original keys and with any key the rotator
    added must verify throughout. Removing a key from the middle could make a reader in
    flight skip the key after it, so the rotator never does that.
    """
    spares = [f"spare-key-{n:04d}-" + "s" * 64 for n in range(48)]
    saved = FlaskToken.keys
    try:
        old_tokens = {}  # user number -> refresh tokens signed with KEY and with OLD_KEY
        for n in range(THREADS):
            by_key = []
            for key in (KEY, OLD_KEY):
                FlaskToken.keys = [key]
                by_key.append(FlaskToken.generate_refresh_token(f"user-{n}", {"thread": n}))
            old_tokens[n] = by_key
        FlaskToken.keys = [KEY, OLD_KEY] + spares
        rotator = THREADS - 1
        rotated = threading.Event()

        def read(user, i):
            for token in old_tokens[user.n]:
                user_id, token_info = FlaskToken.parse_refresh_token(token)
                assert (user_id, without_exp(token_info)) == (
                    user.user_id,
                    {"thread": user.n, "name": "vok_refresh_token", "iss": "vok_token"},
                )
            fresh = FlaskToken.generate_access_token(user.user_id, user.acl, user.profile, {"round": i})
            user_id, _, _, token_info = FlaskToken.parse_access_token(fresh)
            assert (user_id, token_info["round"]) == (user.user_id, i)

        def work(user):
            i = 0
            if user.n == rotator:
                for n in range(len(spares)):
                    FlaskToken.keys.insert(0, f"rotated-key-{n:04d}-" + "r" * 64)
                    del FlaskToken.keys[-1]
                    read(user, i)
                    i += 1
                rotated.set()
            while i < REPEATS // 4 or not rotated.is_set():
                read(user, i)
                i += 1
            return i

        rounds = run_in_threads(app, work)
        assert min(rounds) >= REPEATS // 4
        assert FlaskToken.keys[-2:] == [KEY, OLD_KEY] and len(FlaskToken.keys) == 2 + len(spares)
    finally:
        FlaskToken.keys = saved
