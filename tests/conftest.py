"""The fixtures of the suite. Shared helpers, the model and the driver are in tests/support."""

import shutil

import flask
import pytest
from redis_server import MISSING, RedisServer
from support.model import KEY

import vok_token.token as token_module
from vok_token.token import FlaskToken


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
