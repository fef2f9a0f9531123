"""Where the extension's messages go, and how often.

With no logging configured by the app, they reach the server's own log with a timestamp:
gunicorn (2 workers, ``--error-logfile``) and ``flask run`` serve a small app on a free
loopback port, each in its own process, and the test reads the error log file or the
server's standard error. An app that configures logging gets each message once, in its own
format. In this process (where pytest's handlers sit on the root logger) the tests take those
handlers away for a moment to see the lines that ``ServerLog`` writes. Every wait has a
deadline.
"""

import contextlib
import http.client
import io
import logging
import os
import re
import signal
import subprocess
import sys
import time

import flask
import pytest
from redis_server import free_port

from vok_token.flask import TokenManager, login_records
from vok_token.flask import logging as logging_module
from vok_token.store import StoreError

KEY = "logging-key-" + "l" * 64
CROSS_SITE = {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}

#: A line of gunicorn's error log, and one as ServerLog (and Flask's own handler) writes it.
GUNICORN_LINE = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}\] \[\d+\] \[(WARNING|ERROR)\] vok_token: "
SERVER_LOG_LINE = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (WARNING|ERROR) in vok_token: "
REFUSED = "cross-site request refused (403): 'POST' '/change'"

APP = f'''
import logging
import os
import sys

import flask

from vok_token.flask import TokenManager

if os.environ["NOTES_LOGGING"] == "basicConfig":
    logging.basicConfig(format="OURS %(levelname)s %(name)s: %(message)s")
elif os.environ["NOTES_LOGGING"] == "handler":
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("MINE %(levelname)s %(name)s: %(message)s"))
    logging.getLogger("vok_token").addHandler(handler)


def create_app():
    app = flask.Flask("notes")
    app.config["VOK_TOKEN_KEYS"] = ["{KEY}"]
    app.config["VOK_TOKEN_STORE"] = "memory://"  # which warns at the first request
    app.config["VOK_TOKEN_COOKIE_SECURE"] = False  # served over plain HTTP
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (None, None))
    # A message outside any request, as a check at start-up gives one.
    logging.getLogger("vok_token").warning("a check outside any request")

    @app.post("/change")
    def change():
        return "changed"

    return app
'''


def environment(folder, logging_mode):
    env = {name: value for name, value in os.environ.items() if not name.startswith(("FLASK_", "GUNICORN"))}
    return {**env, "PYTHONUNBUFFERED": "1", "PYTHONPATH": str(folder), "NOTES_LOGGING": logging_mode}


@contextlib.contextmanager
def served(command, folder, env, port):
    """A server process until the block ends; its standard output and error in files."""
    out, err = folder / "stdout.txt", folder / "stderr.txt"
    with open(out, "wb") as stdout, open(err, "wb") as stderr:
        process = subprocess.Popen(command, cwd=folder, env=env, stdout=stdout, stderr=stderr)
    try:
        wait_for_answer(process, port)
        yield out, err
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=15)


def wait_for_answer(process, port, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if process.poll() is not None:
            raise RuntimeError(f"the server exited with {process.returncode}")
        with contextlib.suppress(OSError):
            post(port, "/__ready", {})
            return
        time.sleep(0.1)
    raise RuntimeError(f"the server did not answer within {deadline} s")


def post(port, path, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("POST", path, body=b"", headers={"Host": f"127.0.0.1:{port}", **headers})
        return connection.getresponse().status
    finally:
        connection.close()


def lines_of(path, text, count=1, deadline=10):
    """The lines of a file holding ``text``, once there are ``count`` (or the deadline passed)."""
    end = time.monotonic() + deadline
    while True:
        found = [line for line in path.read_text().splitlines() if text in line]
        if len(found) >= count or time.monotonic() > end:
            return found
        time.sleep(0.1)


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "app.py").write_text(APP)
    return tmp_path


# -- real servers ----------------------------------------------------------------------------------


def gunicorn(folder, port, error_log):
    return [
        sys.executable, "-m", "gunicorn",
        "--workers", "2",
        "--bind", f"127.0.0.1:{port}",
        "--error-logfile", str(error_log),
        "--graceful-timeout", "5",
        "app:create_app()",
    ]  # fmt: skip


@pytest.mark.parametrize("logging_mode", ["none", "basicConfig"])
def test_under_gunicorn_the_messages_reach_its_error_log_unless_the_app_logs_its_way(folder, logging_mode):
    pytest.importorskip("gunicorn", reason="pip install gunicorn (the test extra has it)")
    port, error_log = free_port(), folder / "error.log"
    with served(gunicorn(folder, port, error_log), folder, environment(folder, logging_mode), port) as (
        _,
        err,
    ):
        assert post(port, "/change", CROSS_SITE) == 403
        if logging_mode == "none":
            (refused,) = lines_of(error_log, REFUSED)
            assert re.match(GUNICORN_LINE + re.escape(REFUSED), refused), refused
            # The first request's warning, and a message given outside any request (each worker).
            memory = lines_of(error_log, "records logouts in this process's memory")
            assert memory
            outside = lines_of(error_log, "a check outside any request", count=2)
            assert len(outside) == 2 and all(re.match(GUNICORN_LINE, line) for line in memory + outside)
            assert "vok_token" not in err.read_text()
        else:
            (refused,) = lines_of(err, REFUSED)
            assert refused.startswith(f"OURS WARNING vok_token: {REFUSED}")
            assert "vok_token" not in error_log.read_text()
    assert len([line for line in err.read_text().splitlines() if REFUSED in line]) <= 1


@pytest.mark.parametrize("logging_mode", ["none", "handler"])
def test_under_flask_run_the_messages_reach_standard_error_unless_the_app_logs_its_way(folder, logging_mode):
    port = free_port()
    command = [sys.executable, "-m", "flask", "--app", "app:create_app", "run", "--host", "127.0.0.1"]
    with served([*command, "--port", str(port)], folder, environment(folder, logging_mode), port) as (
        out,
        err,
    ):
        assert post(port, "/change", CROSS_SITE) == 403
        if logging_mode == "none":
            (refused,) = lines_of(err, REFUSED)
            assert re.match(SERVER_LOG_LINE + re.escape(REFUSED), refused), refused
            (outside,) = lines_of(err, "a check outside any request")
            assert re.match(SERVER_LOG_LINE + "a check outside any request$", outside), outside
        else:
            (refused,) = lines_of(out, REFUSED)
            assert refused.startswith(f"MINE WARNING vok_token: {REFUSED}")
            assert "vok_token" not in err.read_text()


# -- in this process -------------------------------------------------------------------------------


@contextlib.contextmanager
def no_logging_configured():
    """The root logger without pytest's handlers, as in an app that configures no logging."""
    saved = logging.root.handlers[:]
    logging.root.handlers.clear()
    try:
        yield
    finally:
        logging.root.handlers[:] = saved


@pytest.fixture
def app():
    app = flask.Flask("notes")
    app.config.update(VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=None, VOK_TOKEN_COOKIE_SECURE=False)  # plain HTTP
    TokenManager(app).user_loader(lambda user_id, token_info: (None, None))
    app.post("/change")(lambda: "changed")
    return app


@pytest.fixture(autouse=True)
def fresh_throttles():
    limits = (*logging_module.STORE_FAILED.values(), *logging_module.CROSS_SITE.values())
    for limit in limits:
        limit.reset()
    yield
    for limit in limits:
        limit.reset()


def test_a_request_logs_into_its_wsgi_errors_and_the_rest_into_standard_error(app, capsys):
    errors = io.StringIO()
    with no_logging_configured():
        app.test_client().post("/change", headers=CROSS_SITE, environ_overrides={"wsgi.errors": errors})
        logging_module.logger.warning("outside a request")
    (line,) = errors.getvalue().splitlines()
    assert re.match(SERVER_LOG_LINE + re.escape(REFUSED), line)
    assert re.fullmatch(SERVER_LOG_LINE + "outside a request\n", capsys.readouterr().err)


def test_an_app_with_a_handler_of_its_own_gets_each_message_once(app, capsys):
    errors, ours = io.StringIO(), io.StringIO()
    handler = logging.StreamHandler(ours)
    with no_logging_configured():
        logging_module.logger.addHandler(handler)
        try:
            app.test_client().post("/change", headers=CROSS_SITE, environ_overrides={"wsgi.errors": errors})
            logging_module.logger.warning("outside a request")
        finally:
            logging_module.logger.removeHandler(handler)
    refused, outside = ours.getvalue().splitlines()
    assert refused.startswith(REFUSED) and outside == "outside a request"
    assert errors.getvalue() == capsys.readouterr().err == ""


def test_cross_site_refusals_are_logged_once_a_minute_for_each_reason_with_a_count(app, caplog):
    client = app.test_client()
    for headers in (
        [CROSS_SITE] * 3 + [{"Origin": "https://evil.example"}] * 2 + [{"Origin": "https://localhost"}]
    ):
        assert client.post("/change", headers=headers).status_code == 403
    lines = [record.getMessage() for record in caplog.records]
    assert len(lines) == 3 and all(len(line) < 400 for line in lines), lines
    assert "(Sec-Fetch-Site 'cross-site')" in lines[0]
    assert "its Origin 'https://evil.example' is not" in lines[1] and "another scheme" in lines[2]
    logging_module.CROSS_SITE["Sec-Fetch-Site"]._last = time.monotonic() - 61  # a minute later
    client.post("/change", headers=CROSS_SITE)
    assert (
        caplog.records[-1]
        .getMessage()
        .endswith("(2 more cross-site refusals for this reason since the last report)")
    )


def test_a_store_error_says_what_the_request_lost_in_one_escaped_line(caplog):
    error = StoreError("down\r\nERROR forged line")
    unchecked = "an access token not checked (the request counts as logged out)"
    login_records.store_failed(error, "access token", unchecked)
    login_records.store_failed(error, "access token", unchecked)  # within the minute: counted
    login_records.store_failed(error, "logout", "a logout not recorded")  # another kind: logged
    logging_module.STORE_FAILED["access token"]._last = time.monotonic() - 61
    login_records.store_failed(error, "access token", unchecked)
    forged = "the login store did not answer: 'down\\r\\nERROR forged line'"
    assert [(record.name, record.levelno, record.getMessage()) for record in caplog.records] == [
        ("vok_token", logging.ERROR, f"{forged}; {unchecked}"),
        ("vok_token", logging.ERROR, f"{forged}; a logout not recorded"),
        (
            "vok_token",
            logging.ERROR,
            f"{forged}; {unchecked} (1 more store errors of this kind since the last report)",
        ),
    ]
