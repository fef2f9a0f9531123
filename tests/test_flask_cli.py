"""The store asked when an app starts, ``tokens.health()`` for probes, ``flask vok-token
check``, and the commands on logins and keys.

The stores are real: this process's memory, a redis-server on a loopback port
(tests/redis_server.py), a closed port, and loopback servers that answer garbage or repeat
the password they were sent. ``Reporting`` stands for a server whose report (facts and
warnings) the test chooses, hostile ones included. The command runs through Flask's
``test_cli_runner`` and once through a real ``flask --app ... vok-token check``.
"""

import json
import logging
import os
import re
import subprocess
import sys
import textwrap

import flask
import pytest
from redis_server import FakeRedis, always, closed_port_url
from support.helpers import set_cookies
from vok_engine import Acl

from vok_token.flask import SETTINGS, Health, TokenConfigError, TokenManager
from vok_token.flask.cli import ANSWERED, NO_ANSWER, WARNED
from vok_token.flask.registry import map_key
from vok_token.store import MemoryStore, StoreError, StoreReport

KEY = "cli-test-key-" + "c" * 64
PASSWORD = "s3cret-pw"


def make_app(name="cli", *, manager=None, **settings):
    app = flask.Flask(name)
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    manager = manager or TokenManager()
    manager.user_loader(lambda user_id, token_info: (Acl([]), {}))
    manager.init_app(app)
    return app


def run_check(app):
    return app.test_cli_runner().invoke(args=["vok-token", "check"])


def shows_store(output, url):
    return re.search(rf"^Store +{re.escape(url)}$", output, re.MULTILINE) is not None


def store_of(app):
    return app.extensions["vok_token"].logins.records.store


class Reporting(MemoryStore):
    """A store whose check gives ``report``, or raises it where it is an exception."""

    url = "reporting://store"

    def __init__(self, report):
        super().__init__()
        self.report = report

    def check(self):
        if isinstance(self.report, Exception):
            raise self.report
        return self.report


def with_password(url, password=PASSWORD):
    return url.replace("redis://", f"redis://:{password}@", 1)


@pytest.fixture
def unanswering(request):
    """A store URL (with a password) or a store, where nothing answers."""
    kind = request.param
    if kind == "failing":
        yield Reporting(StoreError("disk I/O error"))
    elif kind == "closed port":
        yield with_password(closed_port_url())
    else:
        # The server repeats the password it was sent, as a hostile or a chatty one may.
        reply = (
            always(f"-ERR WRONGPASS {PASSWORD}\r\n".encode()) if kind == "echo" else always(b"$-7\r\n\x00")
        )
        with FakeRedis(reply) as server:
            yield with_password(server.url)


UNANSWERING = ["failing", "closed port", "garbage", "echo"]


# -- at start -------------------------------------------------------------------------------------


@pytest.mark.parametrize("unanswering", UNANSWERING, indirect=True)
def test_a_store_that_does_not_answer_stops_init_app_naming_it_and_the_remedy(unanswering):
    app = flask.Flask("unanswered")
    app.config.update(VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=unanswering)
    with pytest.raises(TokenConfigError) as raised:
        TokenManager(app)
    message = str(raised.value)
    assert "does not answer" in message and "VOK_TOKEN_STORE_REQUIRED = False" in message
    assert PASSWORD not in message and "\n" not in message
    if isinstance(unanswering, Reporting):
        assert "reporting://store" in message and "disk I/O error" in message
    assert "vok_token" not in app.extensions  # nothing half installed
    assert "vok-token" not in app.cli.commands


@pytest.mark.parametrize("unanswering", UNANSWERING, indirect=True)
def test_a_degraded_start_logs_the_error_and_the_app_serves(unanswering, caplog):
    app = make_app("degraded", STORE=unanswering, STORE_REQUIRED=False)
    errors = [r for r in caplog.records if r.name == "vok_token" and r.levelno == logging.ERROR]
    assert len(errors) == 1
    message = errors[0].getMessage()
    assert "'degraded'" in message and "does not answer" in message and "STORE_REQUIRED = False" in message
    assert store_of(app).url in message and PASSWORD not in message

    @app.get("/")
    def index():
        return "up"

    assert app.test_client().get("/").text == "up"


@pytest.mark.parametrize(
    ("warnings", "logged"),
    [
        ((), []),
        (
            (
                "maxmemory-policy is allkeys-lru: set it to noeviction.",
                "nothing is kept on disk.\nFAKE log line",
            ),
            [
                "maxmemory-policy is allkeys-lru: set it to noeviction.",
                "nothing is kept on disk.\\nFAKE log line",
            ],
        ),
    ],
)
def test_the_stores_warnings_are_logged_at_start(warnings, logged, caplog):
    make_app("warned", STORE=Reporting(StoreReport("reporting://store", 0.001, {}, warnings)))
    records = [r for r in caplog.records if r.name == "vok_token"]
    assert all(r.levelno == logging.WARNING for r in records)
    assert [r.getMessage() for r in records] == [
        f"the store of the app 'warned', reporting://store: {warning}" for warning in logged
    ]


def test_no_store_is_not_asked(caplog):
    app = make_app("no_store", STORE=None)
    assert caplog.records == []
    assert app.extensions["vok_token"].manager.health() == Health(ok=True, store=None)


# -- tokens.health() -----------------------------------------------------------------------------


def test_health_of_a_store_that_answers():
    health = make_app("healthy").extensions["vok_token"].manager.health()
    assert health.ok and health.error is None and health.warnings == ()
    assert health.store.startswith("sqlite:////") and health.store.endswith("/instance/vok_token.db")
    assert isinstance(health.latency, float) and health.latency >= 0


@pytest.mark.parametrize("unanswering", UNANSWERING, indirect=True)
def test_health_of_a_store_that_does_not_answer_is_not_ok_and_never_raises(unanswering):
    app = make_app("unhealthy", STORE=unanswering, STORE_REQUIRED=False)
    health = app.extensions["vok_token"].manager.health()
    assert health.ok is False and health.latency is None
    assert health.store == store_of(app).url and health.error
    assert PASSWORD not in repr(health)


def test_health_as_a_readiness_view_answers_200_or_503_in_json():
    tokens = TokenManager()
    apps = [
        make_app("ready", manager=tokens),
        make_app("not_ready", manager=tokens, STORE=Reporting(StoreError("down")), STORE_REQUIRED=False),
    ]

    def healthz():
        health = tokens.health()
        return flask.jsonify(health), 200 if health.ok else 503

    for app in apps:
        app.add_url_rule("/healthz", "healthz", healthz)
    ready, not_ready = (app.test_client().get("/healthz") for app in apps)
    assert ready.status_code == 200 and ready.json["ok"] is True
    assert ready.json["store"] == store_of(apps[0]).url
    assert not_ready.status_code == 503
    assert not_ready.json == {
        "ok": False,
        "store": "reporting://store",
        "latency": None,
        "error": "down",
        "warnings": [],
    }


def test_health_outside_an_app_context_needs_the_manager_to_serve_one_app():
    tokens = TokenManager()
    first = make_app("first", manager=tokens)
    assert tokens.health().ok  # the only app
    make_app("second", manager=tokens, STORE=Reporting(StoreError("down")), STORE_REQUIRED=False)
    with pytest.raises(RuntimeError, match="serves several apps"):
        tokens.health()
    with first.app_context():
        assert tokens.health().ok


# -- flask vok-token check ---------------------------------------------------------------------------


def settings_rows(output):
    """The settings table: each setting's value and source."""
    rows = {}
    for line in output.splitlines():
        if line.startswith("VOK_TOKEN_"):
            name, value, source = (cell.strip() for cell in line.split("  ") if cell.strip())
            rows[name] = (value, source)
    return rows


def test_check_prints_every_setting_and_the_store_and_exits_0():
    app = make_app("checked", ACCESS_TOKEN_LIFETIME=900, KEYS=[KEY, b"b" * 70])
    result = run_check(app)
    assert result.exit_code == ANSWERED, result.output
    rows = settings_rows(result.output)
    assert list(rows) == [f"VOK_TOKEN_{setting.name}" for setting in SETTINGS]
    assert rows["VOK_TOKEN_KEYS"] == (f"2 keys: {len(KEY)}, 70 bytes", "app.config")
    assert rows["VOK_TOKEN_ACCESS_TOKEN_LIFETIME"] == ("900", "app.config")
    assert rows["VOK_TOKEN_STORE"] == (store_of(app).url, "default")  # in the instance folder
    assert KEY not in result.output and "b" * 70 not in result.output
    assert shows_store(result.output, store_of(app).url)
    assert re.search(r"^answer +in ", result.output, re.MULTILINE)
    assert result.output.endswith("The store answers.\n")


def test_check_without_a_store():
    result = run_check(make_app("storeless", STORE=None))
    assert result.exit_code == ANSWERED and "No store (VOK_TOKEN_STORE = None)" in result.output


@pytest.mark.parametrize(
    ("environ", "config", "expected"),
    [
        ({}, {}, ("True", "default")),
        (
            {"FLASK_VOK_TOKEN_CSRF_PROTECT": "false"},
            {},
            ("False", "environment FLASK_VOK_TOKEN_CSRF_PROTECT"),
        ),
        ({"FLASK_VOK_TOKEN_CSRF_PROTECT": "false"}, {"VOK_TOKEN_CSRF_PROTECT": True}, ("True", "app.config")),
        ({}, {"VOK_TOKEN_CSRF_PROTECT": "off"}, ("False", "app.config")),
    ],
)
def test_check_names_where_each_setting_came_from(monkeypatch, environ, config, expected):
    for name in [name for name in os.environ if name.startswith("FLASK_VOK_TOKEN_")]:
        monkeypatch.delenv(name)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    app = flask.Flask("sources")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY])
    app.config.from_prefixed_env()
    app.config.update(config)  # after the environment: it wins
    TokenManager(app)
    assert settings_rows(run_check(app).output)["VOK_TOKEN_CSRF_PROTECT"] == expected


def test_check_of_a_nested_setting_from_the_environment(monkeypatch):
    monkeypatch.setenv("FLASK_VOK_TOKEN_APP_INFO__search", '{"placeholder": "Find"}')
    app = flask.Flask("nested")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_APP_INFO={"Home": "/"})
    app.config.from_prefixed_env()
    TokenManager(app)
    value, source = settings_rows(run_check(app).output)["VOK_TOKEN_APP_INFO"]
    assert (
        "'placeholder': 'Find'" in value
        and source == "app.config and environment FLASK_VOK_TOKEN_APP_INFO__*"
    )


@pytest.mark.parametrize("unanswering", UNANSWERING, indirect=True)
def test_check_of_a_store_that_does_not_answer_exits_1(unanswering):
    app = make_app("down", STORE=unanswering, STORE_REQUIRED=False)
    result = run_check(app)
    assert result.exit_code == NO_ANSWER
    assert shows_store(result.output, store_of(app).url) and "answer  none: " in result.output
    assert "The store does not answer: start its server or fix VOK_TOKEN_STORE." in result.output
    assert PASSWORD not in result.output


def test_check_of_a_redis_server_shows_its_facts(redis_server):
    app = make_app("redis", STORE=redis_server.url)
    report = store_of(app).check()
    result = run_check(app)
    assert result.exit_code == (WARNED if report.warnings else ANSWERED), result.output
    assert shows_store(result.output, store_of(app).url) and " ms" in result.output
    for name, value in report.facts.items():
        assert f"{name}  " in result.output and value in result.output
    for warning in report.warnings:
        assert re.search(rf"^warning +{re.escape(warning)}$", result.output, re.MULTILINE)


def test_check_prints_the_reports_warnings_and_exits_2():
    report = StoreReport(
        "reporting://store",
        0.0004,
        {"version": "7.2.4", "maxmemory-policy": "allkeys-lru", "role\x1b[2J": "master\r\nFAKE"},
        ("maxmemory-policy is allkeys-lru: Redis may evict logouts. Set it to noeviction.",),
    )
    result = run_check(make_app("warned", STORE=Reporting(report)))
    assert result.exit_code == WARNED
    lines = result.output.splitlines()
    assert "answer            in 0.4 ms" in lines and "version           7.2.4" in lines
    assert "role\\x1b[2J" in result.output and "master\\r\\nFAKE" in result.output
    assert "\x1b" not in result.output and "\r" not in result.output
    assert f"warning           {report.warnings[0]}" in lines
    assert lines[-1] == "The store answers, with 1 warning: see the remedies above."


@pytest.mark.parametrize(
    ("settings", "absent", "shown"),
    [
        ({"APP_NAME": "mail\x1b[2J\nVOK_TOKEN_KEYS 0 keys"}, ["\x1b", "\nVOK_TOKEN_KEYS 0"], "\\x1b[2J\\n"),
        ({"APP_INFO": {"Home": "/" + "x" * 500}}, ["x" * 100], "characters)"),
        ({"ISSUER_ID": KEY}, [KEY], "'***'"),  # a key pasted into another setting
    ],
    ids=["control characters", "long", "a key elsewhere"],
)
def test_check_shows_hostile_values_escaped_cut_and_without_secrets(settings, absent, shown):
    result = run_check(make_app("hostile", **settings))
    for text in absent:
        assert text not in result.output
    assert shown in result.output
    assert len(settings_rows(result.output)) == len(SETTINGS)


def test_the_command_is_registered_on_each_app_of_a_manager():
    tokens = TokenManager()
    apps = [make_app("one", manager=tokens), make_app("two", manager=tokens, STORE=None)]
    assert all("vok-token" in app.cli.commands for app in apps)
    one, two = (run_check(app).output for app in apps)
    assert shows_store(one, store_of(apps[0]).url) and "No store" in two


# -- a real flask command ---------------------------------------------------------------------------

FACTORY = textwrap.dedent(
    """
    import flask
    from vok_token.flask import TokenManager

    def create_app():
        app = flask.Flask("served")
        app.config.from_prefixed_env()
        TokenManager(app)
        return app
    """
)


@pytest.mark.parametrize(
    ("environ", "status", "says"),
    [
        ({}, ANSWERED, "The store answers."),
        (
            {"FLASK_VOK_TOKEN_STORE": "closed port", "FLASK_VOK_TOKEN_STORE_REQUIRED": "false"},
            NO_ANSWER,
            "The store does not answer",
        ),
        ({"FLASK_VOK_TOKEN_STORE": "closed port"}, 1, "does not answer"),  # the app does not load
    ],
    ids=["memory", "degraded", "required"],
)
def test_flask_vok_token_check_in_a_shell(tmp_path, environ, status, says):
    (tmp_path / "served.py").write_text(FACTORY)
    env = {name: value for name, value in os.environ.items() if not name.startswith("FLASK_")}
    env.update(environ, FLASK_VOK_TOKEN_KEYS=KEY)
    if env.get("FLASK_VOK_TOKEN_STORE") == "closed port":
        env["FLASK_VOK_TOKEN_STORE"] = with_password(closed_port_url())
    done = subprocess.run(
        [sys.executable, "-m", "flask", "--app", "served:create_app", "vok-token", "check"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert done.returncode == status, done.stderr
    assert says in done.stdout + done.stderr
    assert PASSWORD not in done.stdout + done.stderr and KEY not in done.stdout + done.stderr
    if status == ANSWERED:
        assert settings_rows(done.stdout)["VOK_TOKEN_KEYS"] == (
            f"1 key: {len(KEY)} bytes",
            "environment FLASK_VOK_TOKEN_KEYS",
        )


# -- flask vok-token logins, end-logins, new-key ---------------------------------------------------


def logged_in(app, user_id, user_agent="Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0", address="192.0.2.1"):
    """Logs ``user_id`` in at ``app``; gives the login id."""
    with app.test_request_context(headers={"User-Agent": user_agent}, environ_base={"REMOTE_ADDR": address}):
        response = app.extensions["vok_token"].manager.login(flask.Response(), user_id)
    return next(value for name, value, _ in set_cookies(response) if name == "vok_login")


def test_logins_prints_a_table_newest_first_and_end_logins_the_count(tmp_path):
    app = make_app(STORE=f"sqlite:///{tmp_path}/cli.db")
    first = logged_in(app, "alice")
    second = logged_in(app, "alice", "curl/8.5.0", "2001:db8::7")
    runner = app.test_cli_runner()
    result = runner.invoke(args=["vok-token", "logins", "alice"])
    assert result.exit_code == 0, result.output
    heading, dashes, *rows = result.output.splitlines()
    assert heading.split() == ["Login", "Began", "(UTC)", "Renewed", "(UTC)", "Device", "Address", "Apps"]
    assert set(dashes) == {"-", " "}
    assert {row.split()[0] for row in rows} == {first, second}
    assert any("Firefox 133 on Linux" in row and "192.0.2.1" in row and "cli" in row for row in rows)
    assert any("curl 8" in row and "2001:db8::7" in row for row in rows)
    result = runner.invoke(args=["vok-token", "end-logins", "alice", "--keep", first])
    assert (result.exit_code, result.output) == (0, "Ended 1 login of alice.\n")
    result = runner.invoke(args=["vok-token", "logins", "alice"])
    assert [row.split()[0] for row in result.output.splitlines()[2:]] == [first]
    assert runner.invoke(args=["vok-token", "end-logins", "alice"]).output == "Ended 1 login of alice.\n"
    assert runner.invoke(args=["vok-token", "logins", "alice"]).output == "No logins of alice.\n"


def test_logins_never_sends_terminal_controls_from_the_store():
    app = make_app(STORE=MemoryStore())
    store = store_of(app)
    hostile = {
        "user": "alice",
        "began": 1_800_000_000,
        "renewed": 1_800_000_000,
        "agent": "\x1b]0;owned\x07\x1b[2J\r\x9b31m",
        "address": "\x00\u202e10.0.0.1\n",
        "apps": ["\x1b[31mMail"],
    }
    store.set_field(map_key("\x1b[2Jalice"), "A" * 22, json.dumps(hostile), 60)
    result = app.test_cli_runner().invoke(args=["vok-token", "logins", "\x1b[2Jalice"])
    assert result.exit_code == 0
    assert all(char.isprintable() or char == "\n" for char in result.output), repr(result.output)
    assert "10.0.0.1" in result.output and "[31mMail" in result.output


# "failing" fails the store's check alone: its maps answer.
@pytest.mark.parametrize("unanswering", [kind for kind in UNANSWERING if kind != "failing"], indirect=True)
@pytest.mark.parametrize("command", [["logins", "alice"], ["end-logins", "alice"]])
def test_logins_and_end_logins_of_a_store_that_does_not_answer_exit_1(unanswering, command):
    app = make_app(STORE=unanswering, STORE_REQUIRED=False)
    result = app.test_cli_runner().invoke(args=["vok-token", *command])
    assert result.exit_code == NO_ANSWER
    assert "The store did not answer" in result.output and "VOK_TOKEN_STORE" in result.output
    assert PASSWORD not in result.output


@pytest.mark.parametrize(
    ("settings", "args", "says"),
    [
        ({"STORE": None}, ["logins", "alice"], "VOK_TOKEN_STORE = None"),
        ({"LOGINS_PER_USER": 0}, ["end-logins", "alice"], "VOK_TOKEN_LOGINS_PER_USER = 0"),
        ({}, ["end-logins", "alice", "--keep", "not\x1b[2J an id"], "is not a login id"),
        ({}, ["logins", ""], "user_id must be a non-empty string"),
    ],
)
def test_logins_without_a_list_or_with_a_bad_argument_exit_1_saying_why(settings, args, says):
    app = make_app(**{"STORE": MemoryStore(), **settings})
    result = app.test_cli_runner().invoke(args=["vok-token", *args])
    assert (result.exit_code, says in result.output) == (NO_ANSWER, True), result.output
    assert "\x1b" not in result.output


def test_new_key_prints_a_key_for_the_ring():
    runner = make_app().test_cli_runner()
    keys = {runner.invoke(args=["vok-token", "new-key"]).output for _ in range(2)}
    assert len(keys) == 2
    for key in keys:
        assert re.fullmatch(r"[A-Za-z0-9_-]{86}\n", key)
        make_app("with_new_key", KEYS=[key.strip()])  # taken as a key
