"""The fixtures of the suite. Shared helpers, the model and the driver are in tests/support."""

import pathlib
import shutil
import tempfile

import flask
import pytest
from redis_server import MISSING, RedisServer
from support.model import KEY

import vok_token.token as token_module
from vok_token.store import SQLiteStore
from vok_token.token import FlaskToken


@pytest.fixture(scope="session")
def instance_folders():
    """Where the tests' instance folders go: a short path, as a checkout's would be (the
    settings table of ``flask vok-token check`` shows 60 characters of the store's URL)."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="vt"))
    # A database file of the SQLite store, made once: a copy opens without the warning
    # that the store gives for a database it creates.
    SQLiteStore(str(base / "vok_token.db")).close()
    yield base
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(autouse=True)
def instance_folder_of_its_own(monkeypatch, instance_folders):
    """Each test's apps find their instance folder, and so the default store of logouts and
    logins, in a folder of the test's own, with the store's database in it: tests running
    side by side never end each other's logins (a user's list keeps the newest 20), nor wait
    on one database file."""
    folder = pathlib.Path(tempfile.mkdtemp(dir=instance_folders, prefix="")) / "instance"
    folder.mkdir()
    shutil.copyfile(instance_folders / "vok_token.db", folder / "vok_token.db")
    monkeypatch.setattr(flask.Flask, "auto_find_instance_path", lambda app: str(folder))


@pytest.fixture
def module():
    return token_module


@pytest.fixture
def keys():
    """FlaskToken.keys holding one signing key; the import-time list comes back afterwards."""
    saved = FlaskToken.keys
    FlaskToken.keys = [KEY]
    yield FlaskToken.keys
    FlaskToken.keys = saved


@pytest.fixture
def app():
    app = flask.Flask("vok_token_tests")
    app.config["TESTING"] = True
    return app


@pytest.fixture
def request_context(app):
    with app.test_request_context("/"):
        yield


@pytest.fixture
def request_with(app):
    """Enters a request context: request_with(forwarded_host=None, base_url=..., **cookies)."""
    contexts = []

    def enter(forwarded_host=None, base_url="http://internal/", **cookies):
        headers = {}
        if forwarded_host is not None:
            headers["X-Forwarded-Host"] = forwarded_host
        if cookies:
            headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
        context = app.test_request_context("/", base_url=base_url, headers=headers)
        context.push()
        contexts.append(context)

    yield enter
    for context in reversed(contexts):
        context.pop()


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server of the tests' own on a free loopback port, for the session."""
    if shutil.which("redis-server") is None:
        pytest.skip(MISSING)
    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()
