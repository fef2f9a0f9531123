"""The root domain: pinned by VOK_TOKEN_ROOT_DOMAIN, and never a public suffix."""

import base64
import json
import logging

import flask
import pytest
from support.helpers import set_cookies
from vok_engine import Acl

from vok_token.flask import TokenConfigError, TokenManager

KEY = "flask-domain-key-01-" + "d" * 64
ROOT = "vok_root_header_token"
MENU = {"mail": "https://mail.example.org", "wiki": "https://wiki.example.org"}


def domain_app(**settings):
    app = flask.Flask("domain_tests")
    # Cookies Secure as the request's scheme: these requests come over plain HTTP, which
    # would otherwise add the once-a-process warning about Secure cookies to the ones counted.
    app.config.update(
        VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_TRUST_FORWARDED_HOST=True, VOK_TOKEN_COOKIE_SECURE="request"
    )
    app.config.update({f"VOK_TOKEN_{name}": value for name, value in settings.items()})
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (None, None))

    @app.post("/login")
    def login():
        return tokens.login(flask.Response("hi"), "alice", Acl([]), {}, apps=["mail", "wiki"])

    @app.post("/logout")
    def logout():
        return tokens.logout(flask.Response("bye"))

    return app


def root_cookie(response):
    """(Domain or None, decoded value) of the response's root header cookie."""
    ((value, attributes),) = [(v, a) for name, v, a in set_cookies(response) if name == ROOT]
    return attributes.get("domain"), json.loads(base64.b64decode(value))


def menu(settings):
    return {name: item["url"] for name, item in settings["root_menu"].items()}


@pytest.mark.parametrize(
    ("base_url", "forwarded", "domain"),
    [
        ("https://mail.example.org", None, "example.org"),
        ("http://internal", "mail.example.org", "example.org"),
        ("http://internal", "a.b.mail.example.org:8443", "example.org"),
        ("http://internal", "MAIL.EXAMPLE.ORG.", "example.org"),
        ("http://internal", "evil.example, mail.example.org", "example.org"),  # the proxy's entry
        # Hosts outside the pinned domain: served, with a host-only root header.
        ("http://internal", "evil.example", None),
        ("http://internal", "example.org.evil.example", None),
        ("http://internal", "notexample.org", None),
        ("http://internal", "mail.example.org, evil.example", None),
        ("https://evil.example", None, None),
        ("http://192.0.2.7:8080", None, None),
        ("http://internal", "[2001:db8::7]:8443", None),
    ],
)
def test_a_pinned_root_domain_decides_the_domain_and_the_menu(base_url, forwarded, domain):
    client = domain_app(ROOT_DOMAIN="example.org").test_client(use_cookies=False)
    headers = {} if forwarded is None else {"X-Forwarded-Host": forwarded}
    cookie_domain, settings = root_cookie(client.post("/login", base_url=base_url, headers=headers))
    assert cookie_domain == domain
    assert menu(settings) == MENU  # no host from the request in it
    # The logout switches the header the browser holds (sent by hand: a test client's jar on
    # "internal" keeps no cookie for example.org).
    headers["Cookie"] = f"{ROOT}={base64.b64encode(json.dumps(settings).encode()).decode()}"
    cookie_domain, settings = root_cookie(client.post("/logout", base_url=base_url, headers=headers))
    assert cookie_domain == domain and settings["login"] is False and menu(settings) == MENU


def test_a_login_on_the_pinned_domain_itself_links_every_app_there():
    # The class's rule: a login that came in on the root domain gives every app its address.
    client = domain_app(ROOT_DOMAIN="example.org").test_client()
    response = client.post("/login", base_url="http://internal", headers={"X-Forwarded-Host": "example.org"})
    cookie_domain, settings = root_cookie(response)
    assert cookie_domain == "example.org"
    assert menu(settings) == {"mail": "https://example.org", "wiki": "https://example.org"}


@pytest.mark.parametrize("value", ["co.uk", "CO.UK.", "github.io", "org", "localhost", "kawasaki.jp"])
def test_a_pinned_public_suffix_is_refused(value):
    with pytest.raises(TokenConfigError, match="is a public suffix"):
        domain_app(ROOT_DOMAIN=value)


@pytest.mark.parametrize(
    "value",
    ["192.0.2.7", "example.org:443", "[::1]", ".", "", "exa mple.org", "example.org/x", "*.example.org", 7],
)
def test_a_pinned_root_domain_must_be_a_domain_name(value):
    with pytest.raises(TokenConfigError, match="VOK_TOKEN_ROOT_DOMAIN"):
        domain_app(ROOT_DOMAIN=value)


def test_a_pinned_root_domain_is_kept_in_lower_case_without_a_trailing_dot():
    client = domain_app(ROOT_DOMAIN="Example.CO.UK.").test_client()
    response = client.post("/login", base_url="https://mail.example.co.uk")
    assert root_cookie(response)[0] == "example.co.uk"


@pytest.mark.parametrize(
    ("forwarded", "origin"),
    [
        ("example.co.uk", "example.co.uk"),
        ("team.github.io", "team.github.io"),
        ("a.co.uk:8443", "a.co.uk:8443"),
    ],
)
def test_a_derived_public_suffix_gives_a_host_only_cookie_and_one_warning(caplog, forwarded, origin):
    client = domain_app().test_client()
    headers = {"X-Forwarded-Host": forwarded}
    for _ in range(3):
        cookie_domain, settings = root_cookie(
            client.post("/login", base_url="http://internal", headers=headers)
        )
        assert cookie_domain is None  # browsers refuse Domain=co.uk: the header stays on this host
        assert set(menu(settings).values()) == {f"https://{origin}"}  # never another owner's host
        assert root_cookie(client.post("/logout", base_url="http://internal", headers=headers))[0] is None
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING and r.name == "vok_token"]
    assert len(warnings) == 1 and "is a public suffix" in warnings[0].getMessage()
    assert "VOK_TOKEN_ROOT_DOMAIN" in warnings[0].getMessage()


def test_a_derived_root_domain_under_a_public_suffix_is_shared(caplog):
    client = domain_app().test_client()
    response = client.post(
        "/login", base_url="http://internal", headers={"X-Forwarded-Host": "mail.example.co.uk"}
    )
    cookie_domain, settings = root_cookie(response)
    assert cookie_domain == "example.co.uk" and menu(settings)["wiki"] == "https://wiki.example.co.uk"
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
