"""Settings that must never fail open: switches and the names of the tokens."""

import flask
import pytest

from vok_token.flask import TokenConfigError, TokenManager, config

KEY = "flask-config-key-01-" + "c" * 64
SWITCHES = ["CSRF_PROTECT", "IMPLICIT_REFRESH", "REFRESH_VIEW", "COOKIE_SECURE"]


def manager(**settings):
    app = flask.Flask("config_tests")
    app.config.update(VOK_TOKEN_KEYS=[KEY])
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    return TokenManager(app)


@pytest.mark.parametrize("name", SWITCHES)
@pytest.mark.parametrize("value", ["", "  ", "maybe", "tru", "enabled", 1, 0, 2, [], "falsch"])
def test_a_switch_refuses_anything_but_a_bool_or_a_known_word(name, value):
    # An unset environment variable reads as "": it must not turn the cross-site check off,
    # nor drop Secure on HTTPS.
    with pytest.raises(TokenConfigError, match=f"VOK_TOKEN_{name} must be True or False") as error:
        manager(**{name: value})
    assert "true" in str(error.value) and "no" in str(error.value)


@pytest.mark.parametrize(
    ("value", "expected"),
    [(True, True), (False, False), ("TRUE", True), (" yes ", True), ("1", True), ("No", False), ("0", False)],
)
def test_a_switch_takes_a_bool_or_the_usual_words_in_any_case(value, expected):
    assert manager(CSRF_PROTECT=value).options[config.CSRF_PROTECT] is expected


def test_cookie_secure_keeps_none_and_auto_for_https_requests_only():
    assert manager(COOKIE_SECURE=None).options[config.COOKIE_SECURE] is None
    assert manager(COOKIE_SECURE="auto").options[config.COOKIE_SECURE] is None


@pytest.mark.parametrize(
    "names",
    [
        {"CONFIRM_TOKEN_NAME": "vok_access_token"},  # a mailed link would work as an access token
        {"LOGIN_TOKEN_NAME": "vok_refresh_token"},
        {"CONFIRM_TOKEN_NAME": "vok_refresh_signal"},
        {"LOGIN_TOKEN_NAME": "vok_confirm_token"},
        {"CONFIRM_TOKEN_NAME": "vok_root_header_token"},
        {"ACCESS_TOKEN_NAME": "mine", "LOGIN_TOKEN_NAME": "mine"},
        {"APP_HEADER_TOKEN_NAME": "vok_root_header_token"},
    ],
)
def test_the_seven_names_must_all_differ(names):
    with pytest.raises(TokenConfigError, match="cookie names must differ") as error:
        manager(**names)
    assert all(f"VOK_TOKEN_{name}" in str(error.value) for name in names)


def test_a_confirmation_token_never_passes_for_an_access_token():
    app = flask.Flask("config_tests")
    app.config.update(VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_CONFIRM_TOKEN_NAME="my_confirm")
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (None, None))

    @app.get("/me")
    def me():
        return tokens.user().id

    with app.test_request_context():
        link_token = tokens.token_class.generate_confirm_token("alice", {})
    client = app.test_client()
    client.set_cookie(tokens.token_class.ACCESS_TOKEN_NAME, link_token)
    assert client.get("/me").text == ""
