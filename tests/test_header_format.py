"""Header-token values: base64 of UTF-8 JSON, and the three readers."""

import base64

import pytest
from support.model import header_value

from vok_token.token import FlaskToken

LOGGED_OUT = {"login": False, "root_menu": {}, "root_search": None, "root_status": {}}
LOGGED_OUT_VALUE = header_value(LOGGED_OUT)
value_of = header_value


def test_the_logged_out_example_value():
    assert len(LOGGED_OUT_VALUE) == 100 and LOGGED_OUT_VALUE.endswith("==")
    decoded = FlaskToken.get_root_header_token(LOGGED_OUT_VALUE)
    assert decoded == LOGGED_OUT
    assert list(decoded) == ["login", "root_menu", "root_search", "root_status"]


@pytest.mark.parametrize(
    "value, expected",
    [
        pytest.param("e30=", {}, id="empty-object"),
        pytest.param(value_of([1, 2]), [1, 2], id="json-list"),
        pytest.param(value_of("text"), "text", id="json-string"),
        pytest.param(value_of({"app_name": "Zoë"}), {"app_name": "Zoë"}, id="non-ascii"),
        # Handed over as decoded: a page that shows it drops what it cannot encode.
        pytest.param(base64.b64encode(rb'{"x": "\ud800"}').decode(), {"x": "\ud800"}, id="lone-surrogate"),
        pytest.param(LOGGED_OUT_VALUE[:50] + "!" + LOGGED_OUT_VALUE[50:], LOGGED_OUT, id="garbage-inside"),
        pytest.param(LOGGED_OUT_VALUE[:-2], {}, id="truncated"),
        pytest.param(base64.b64encode(b"\xff\xfe{}").decode(), {}, id="not-utf8"),
        pytest.param(base64.b64encode(b"{not json").decode(), {}, id="not-json"),
        pytest.param("%%%%", {}, id="nothing-left"),
        pytest.param(b"e30=", {}, id="bytes"),
        pytest.param(12345, {}, id="number"),
    ],
)
def test_decoding(request_context, value, expected):
    for reader in (FlaskToken.get_root_header_token, FlaskToken.get_app_header_token):
        assert reader(value) == expected
    assert FlaskToken._parse_header_token("unused", value) == expected


@pytest.mark.parametrize(
    "reader, cookie",
    [
        (FlaskToken.get_root_header_token, "vok_root_header_token"),
        (FlaskToken.get_app_header_token, "vok_app_header_token"),
    ],
)
def test_readers_fall_back_to_their_own_cookie(request_with, reader, cookie):
    other = "vok_app_header_token" if cookie == "vok_root_header_token" else "vok_root_header_token"
    request_with(**{cookie: value_of({"mine": 1}), other: value_of({"other": 1})})
    assert reader() == {"mine": 1}
    assert reader("") == {"mine": 1}
    assert reader(None) == {"mine": 1}
    # A truthy argument wins over the cookie.
    assert reader(value_of({"argument": 1})) == {"argument": 1}


def test_a_missing_or_empty_cookie_gives_a_new_empty_dict(request_with):
    request_with(vok_app_header_token="")
    first, second = FlaskToken.get_root_header_token(), FlaskToken.get_root_header_token()
    assert first == second == {} and first is not second
    assert FlaskToken.get_app_header_token() == {}


def test_settings_and_the_worker_are_read_through_cls(request_with):
    calls = []

    class Sub(FlaskToken):
        ROOT_HEADER_TOKEN_NAME = "my_root"

        @classmethod
        def _parse_header_token(cls, token_name, header_token=""):
            calls.append((token_name, header_token))
            return super()._parse_header_token(token_name, header_token)

    request_with(my_root=value_of({"sub": True}))
    assert Sub.get_root_header_token() == {"sub": True}
    assert calls == [("my_root", "")]


def test_an_empty_argument_outside_a_request_raises_the_frameworks_error():
    with pytest.raises(RuntimeError, match="outside of request context"):
        FlaskToken.get_root_header_token()
    # With a value to decode no request is needed.
    assert FlaskToken.get_app_header_token("e30=") == {}


def test_a_missing_request_variable_raises_name_error(module, monkeypatch, request_context):
    monkeypatch.delattr(module, "request")
    with pytest.raises(NameError, match="name 'request' is not defined"):
        FlaskToken.get_root_header_token()


def test_missing_json_or_base64_inside_the_guard_gives_an_empty_dict(module, monkeypatch):
    monkeypatch.delattr(module, "json")
    assert FlaskToken.get_root_header_token("e30=") == {}
    monkeypatch.undo()
    monkeypatch.delattr(module, "base64")
    assert FlaskToken.get_root_header_token("e30=") == {}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_pass_through(module, monkeypatch, error):
    class Exploding:
        @staticmethod
        def loads(text):
            raise error()

    monkeypatch.setattr(module, "json", Exploding)
    with pytest.raises(error):
        FlaskToken.get_root_header_token("e30=")


def test_reads_in_a_real_request_through_flask(app):
    seen = []

    @app.route("/")
    def page():
        seen.append((FlaskToken.get_root_header_token(), FlaskToken.get_app_header_token()))
        return "ok"

    client = app.test_client()
    client.set_cookie("vok_root_header_token", LOGGED_OUT_VALUE)
    client.get("/")
    assert seen == [(LOGGED_OUT, {})]


def test_the_guard_covers_a_missing_cookie_too(module, monkeypatch, request_context):
    class Interrupting:
        def __getattr__(self, name):
            raise KeyboardInterrupt

    monkeypatch.setattr(module, "json", Interrupting())
    with pytest.raises(KeyboardInterrupt):  # json.loads is looked up inside the guard
        FlaskToken.get_root_header_token()
