import base64
import json

import flask
import pytest

import vok_token.token as token_module
from vok_token.token import FlaskToken

# HS512 wants keys of at least 64 bytes.
KEY = "signing-key-0001-" + "k" * 64
OLD_KEY = "signing-key-0000-" + "o" * 64
OTHER_KEY = "unrelated-key-99-" + "u" * 64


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


def claims(token):
    """The claim set of a token as its JSON text holds it: member order kept, nothing verified."""
    segment = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


def claims_text(token):
    segment = token.split(".")[1]
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)).decode()
