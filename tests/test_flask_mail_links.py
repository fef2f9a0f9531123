"""Mailed links come from configuration, never from the request's Host: tokens.external_url."""

import flask
import pytest

from vok_token.flask import TokenConfigError, TokenManager

KEY = "flask-links-key-01-" + "l" * 64


def mail_app(testing=False, **settings):
    """An app whose /reset mails a link, as the README's does; OUTBOX stands for the mail."""
    app = flask.Flask("links_tests")
    app.config.update(TESTING=testing, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_TRUST_FORWARDED_HOST=True)
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (None, None))
    app.outbox = []

    @app.post("/reset")
    def request_reset():
        token = tokens.password_reset_token("alice", "stored-hash")
        app.outbox.append(tokens.external_url("reset", token=token))
        return "a link is on its way", 202

    @app.post("/reset/<token>")
    def reset(token):
        return "ok"

    return app, tokens


HOSTILE = [
    {"base_url": "http://evil.example"},
    {"base_url": "http://evil.example:6666"},
    {"base_url": "https://mail.example.org", "headers": {"X-Forwarded-Host": "evil.example"}},
    {
        "base_url": "https://mail.example.org",
        "headers": {"X-Forwarded-Host": "mail.example.org, evil.example"},
    },
    {"base_url": "http://localhost", "headers": {"Host": "evil.example"}},
]


@pytest.mark.parametrize("request_", HOSTILE)
def test_a_reset_link_carries_the_configured_host_whatever_the_request_says(request_):
    app, _ = mail_app(EXTERNAL_URL="https://mail.example.org")
    assert app.test_client().post("/reset", **request_).status_code == 202
    ((link,),) = [app.outbox]
    assert link.startswith("https://mail.example.org/reset/ey") and "evil" not in link


def test_the_external_url_keeps_its_path_and_server_name_is_the_fallback():
    app, tokens = mail_app(EXTERNAL_URL="HTTPS://Mail.Example.org:8443/mail/")
    with app.test_request_context(base_url="http://evil.example"):
        assert tokens.external_url("reset", token="a b", _anchor="top") == (
            "https://mail.example.org:8443/mail/reset/a%20b#top"
        )
    app, tokens = mail_app()
    app.config.update(SERVER_NAME="mail.example.org", PREFERRED_URL_SCHEME="https", APPLICATION_ROOT="/app")
    assert app.test_client().post("/reset", base_url="http://mail.example.org").status_code == 202
    assert app.outbox[0].startswith("https://mail.example.org/app/reset/ey")
    with app.app_context():  # a mail job outside any request
        assert tokens.external_url("reset", token="t") == "https://mail.example.org/app/reset/t"


def test_without_configuration_it_refuses_outside_debug_and_testing():
    app, tokens = mail_app()
    with (
        app.test_request_context(base_url="http://evil.example"),
        pytest.raises(RuntimeError, match="Set VOK_TOKEN_EXTERNAL_URL"),
    ):
        tokens.external_url("reset", token="t")
    app, tokens = mail_app(testing=True)
    with app.test_request_context(base_url="http://localhost:5000"):
        assert tokens.external_url("reset", token="t") == "http://localhost:5000/reset/t"
    with pytest.raises(TypeError, match="_external"):
        tokens.external_url("reset", token="t", _external=False)


@pytest.mark.parametrize(
    "value",
    [
        "mail.example.org",
        "ftp://mail.example.org",
        "javascript://mail.example.org",
        "https://",
        "https://user@evil.example",
        "https://mail.example.org@evil.example",
        "https://mail.example.org?next=/x",
        "https://mail.example.org/#top",
        "https://mail example.org",
        "https://mail.example.org/\r\nSet-Cookie: x=1",
        "https://mail.example.org\\@evil.example",
        "https://mail.example.org:99999999",
        "https://m\u00e4il.example.org",
        "",
        42,
    ],
)
def test_a_bad_external_url_is_refused_at_init_app(value):
    with pytest.raises(TokenConfigError, match="VOK_TOKEN_EXTERNAL_URL"):
        mail_app(EXTERNAL_URL=value)


def test_a_bad_server_name_is_a_clear_error():
    app, tokens = mail_app()
    app.config["SERVER_NAME"] = "mail.example.org/evil"
    with app.app_context(), pytest.raises(TokenConfigError, match="SERVER_NAME must be a host"):
        tokens.external_url("reset", token="t")
