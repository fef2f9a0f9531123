"""The deployment guide's gunicorn example, served as it says: every worker with the same keys.

The guide's ``app.py`` (docs/guide/deployment.md, the block after the gunicorn command) is
written to a temporary folder and served by gunicorn with 2 worker processes on a free port
of 127.0.0.1, with ``FLASK_VOK_TOKEN_KEYS`` in the environment and the default store (an
SQLite file in the instance folder, which both workers open). A browser logs in once;
then its requests, each on a new connection and a few at a time so that both workers take
some, must all be logged in, whichever worker serves them (gunicorn's access log names the
worker). Served with a key each worker makes for itself, the same requests are refused by
the other worker, and its log says why. Every request loop is bounded.
"""

import concurrent.futures
import http.client
import os
import pathlib
import re
import secrets
import time
from urllib.parse import urlencode

import pytest

pytest.importorskip(
    "gunicorn", reason="the deployment test serves the example with gunicorn: pip install gunicorn"
)

from support.load_client import Server

pytestmark = pytest.mark.load

GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "guide" / "deployment.md"
# The guide's gunicorn command, then the app.py it serves.
EXAMPLE = re.compile(r"```sh\n[^`]*gunicorn --workers[^`]*```\s*```python\n(.*?)```", re.DOTALL)
PASSWORD = "correct horse battery staple"
ROUNDS, PER_ROUND, AT_ONCE = 8, 24, 4


def example_app():
    match = EXAMPLE.search(GUIDE.read_text())
    assert match, "the deployment guide has no python block after its gunicorn command"
    return match.group(1)


def gunicorn(folder, module, env):
    """gunicorn serving ``module:create_app()`` from ``folder`` with 2 workers, as the guide
    does, on a free loopback port; its log in ``server.log``."""
    return Server(
        None,
        None,
        0,
        workers=2,
        threads=1,
        log=str(folder / f"{module}-error.log"),
        app=f"{module}:create_app()",
        pythonpath=str(folder),
        base_env=env,
        ready_path="/__ready",  # any answer: a 404
        access_log=str(folder / f"{module}-access.log"),
    )


def request(port, method, path, headers=None, body=None):
    """One request on a new connection: (status, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request(method, path, body=body, headers={"Host": "localhost", **(headers or {})})
        response = connection.getresponse()
        return response.status, response.headers, response.read().decode()
    finally:
        connection.close()


def logged_in_browser(port):
    """The cookies of a login, as a browser keeps them."""
    form = urlencode({"user": "alice", "password": PASSWORD})
    status, headers, _ = request(
        port, "POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"}, form
    )
    assert status == 303
    cookies = [header.split(";", 1)[0] for header in headers.get_all("Set-Cookie")]
    return "; ".join(cookies)


def pages(server, cookie):
    """Pages for the browser, a few at a time, until both workers have answered several (or
    the rounds are spent): the answers, and the workers that gave them."""
    answers = []
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        for _ in range(ROUNDS):
            batch = pool.map(lambda _: request(server.port, "GET", "/", {"Cookie": cookie}), range(PER_ROUND))
            answers += [(status, body) for status, _, body in batch]
            time.sleep(0.3)  # the access log is written as each request ends
            workers = {pid for pid, _ in server.workers_of("/")}
            counts = [sum(1 for pid, _ in server.workers_of("/") if pid == worker) for worker in workers]
            if len(workers) == 2 and min(counts) >= 5:
                break
    return answers, server.workers_of("/")


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "app.py").write_text(example_app())
    # The mistake the guide warns about: each worker makes a key of its own when it starts.
    (tmp_path / "own_keys.py").write_text(
        "import os\nimport secrets\n\n"
        'os.environ["FLASK_VOK_TOKEN_KEYS"] = secrets.token_urlsafe(64)\n\n'
        "from app import create_app  # noqa: E402, F401\n"
    )
    return tmp_path


def environment(folder, **extra):
    """The environment the guide gives the workers: its keys (in ``extra``). The store of
    logouts that they share is the default one, a file in the instance folder."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("FLASK_")}
    # The store: the default, in the instance folder. Served over plain HTTP on loopback, so
    # the cookies go without Secure (behind a TLS proxy they keep it, as by default).
    plain_http = {"FLASK_VOK_TOKEN_COOKIE_SECURE": "false"}
    return {**env, "PYTHONUNBUFFERED": "1", **plain_http, **extra}


def test_every_worker_takes_the_tokens_of_every_other(folder):
    env = environment(folder, FLASK_VOK_TOKEN_KEYS=f"{secrets.token_urlsafe(64)} {secrets.token_urlsafe(64)}")
    with gunicorn(folder, "app", env) as server:
        cookie = logged_in_browser(server.port)
        answers, served = pages(server, cookie)
    assert answers and all(answer == (200, "Hello, Alice") for answer in answers), answers
    assert len({pid for pid, _ in served}) == 2, served  # both workers answered, each logged in
    assert all(status == "200" for _, status in served)
    log = pathlib.Path(server.log).read_text()
    assert "created the SQLite database" in log and str(folder / "instance" / "vok_token.db") in log
    assert [
        line for line in log.splitlines() if "vok_token" in line and "created the SQLite" not in line
    ] == []


def test_keys_made_by_each_worker_log_the_browser_out_and_say_why(folder):
    with gunicorn(folder, "own_keys", environment(folder)) as server:
        cookie = logged_in_browser(server.port)
        answers, served = pages(server, cookie)
    workers = {pid for pid, _ in served}
    assert len(workers) == 2, served
    statuses = {status for status, _ in answers}
    assert statuses == {200, 401}, statuses  # the worker that signed, and the other one
    errors = pathlib.Path(server.log).read_text()
    warnings = errors.count("is verified by no key of VOK_TOKEN_KEYS")
    assert 1 <= warnings <= 2, errors  # once a minute, in the worker that did not sign
    assert "every worker must get the same VOK_TOKEN_KEYS" in errors
