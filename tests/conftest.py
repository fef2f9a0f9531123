import base64
import json

import flask
import pytest
from model import KEY, OLD_KEY, OTHER_KEY, header_value  # noqa: F401  (the tests import them from here)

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


# Header-token cookies that decode to a JSON object the class cannot encode again: text holding a
# lone surrogate, which json.loads makes of an escaped "\ud800" and UTF-8 cannot hold. Any host
# under the root domain can write them. Each would record a logout, were it a header at all.
UNENCODABLE_HEADERS = {
    name: base64.b64encode(text.encode()).decode()
    for name, text in {
        "lone-high": r'{"login": false, "x": "\ud800"}',
        "lone-low": r'{"login": false, "x": "a\udfffb"}',
        "reversed-pair": r'{"login": false, "x": "\udc00\ud800"}',
        "in-a-list": r'{"login": false, "root_menu": ["ok", "\ud83d"]}',
        "in-an-object": r'{"login": false, "root_menu": {"mail": {"title": "\udc00"}}}',
        "in-a-key": r'{"login": false, "root_menu": {"\ud800": 1}}',
        "deep": '{"login": false, "x": ' + "[" * 200 + r'"\ud800"' + "]" * 200 + "}",
    }.items()
}


def claims(token):
    """The claim set of a token as its JSON text holds it: member order kept, nothing verified."""
    segment = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


def claims_text(token):
    segment = token.split(".")[1]
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)).decode()


class RecordingResponse:
    """Records set_cookie calls exactly as made: positional arguments and keywords in order."""

    def __init__(self):
        self.calls = []

    def set_cookie(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return "ignored"


def header_json(value):
    return base64.b64decode(value).decode()


def set_cookies(response):
    """The response's Set-Cookie headers as (name, value, attributes) with lower-case keys."""
    cookies = []
    for header in response.headers.getlist("Set-Cookie"):
        name_value, *attributes = header.split("; ")
        name, value = name_value.split("=", 1)
        parsed = {}
        for attribute in attributes:
            key, _, attribute_value = attribute.partition("=")
            parsed[key.lower()] = attribute_value
        cookies.append((name, value, parsed))
    return cookies


# The five token readers, by kind.
READERS = {
    "access": FlaskToken.parse_access_token,
    "refresh": FlaskToken.parse_refresh_token,
    "signal": FlaskToken.parse_refresh_signal,
    "confirm": FlaskToken.parse_confirm_token,
    "login": FlaskToken.parse_login_token,
}
