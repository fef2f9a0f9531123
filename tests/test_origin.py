"""The request's origin host and its root domain."""

import types

import pytest

from vok_token.token import FlaskToken

NO_HEADER = object()

# (X-Forwarded-Host, root URL) -> (origin host, root domain)
ROWS = [
    (NO_HEADER, "http://h:81/", "h:81", "h:81"),
    (NO_HEADER, "http://a.b.c/p/", "a.b.c", "a.b.c"),
    ("a.b.c", "http://internal/", "a.b.c", "b.c"),
    ("a.b.c.d", "http://internal/", "a.b.c.d", "b.c.d"),
    ("b.c", "http://internal/", "b.c", "b.c"),
    ("a.b.c:81", "http://internal/", "a.b.c:81", "b.c:81"),
    ("b.c:81", "http://internal/", "b.c:81", "b.c:81"),
    ("192.0.2.7", "http://internal/", "192.0.2.7", "192.0.2.7"),
    ("192.0.2.7:81", "http://internal/", "192.0.2.7:81", "0.2.7:81"),
    ("10.7", "http://internal/", "10.7", "10.7"),
    ("1.2.3", "http://internal/", "1.2.3", "1.2.3"),
    ("h", "http://internal/", "h", ""),
    ("", "http://internal/", "", ""),
    ("a.b.c.", "http://internal/", "a.b.c.", "b.c."),
    ("a.b.c, d.e.f", "http://internal/", "a.b.c, d.e.f", "b.c, d.e.f"),
    ("a.b.c", "http://x.y.z:8080/mount/", "a.b.c", "b.c"),  # the header wins
    ("١.٢.٣", "http://internal/", "١.٢.٣", "١.٢.٣"),  # Unicode digits count as digits
]


@pytest.mark.parametrize("header, root_url, origin, root_domain", ROWS)
def test_origin_and_root_domain(app, header, root_url, origin, root_domain):
    headers = {} if header is NO_HEADER else {"X-Forwarded-Host": header}
    with app.test_request_context("/", base_url=root_url, headers=headers):
        assert FlaskToken.get_origin_fqdn() == origin
        assert FlaskToken.get_root_domain() == root_domain


def test_root_domain_follows_an_overridden_origin(app):
    class Sub(FlaskToken):
        @classmethod
        def get_origin_fqdn(cls):
            return "x.corp.example"

    with app.test_request_context("/", headers={"X-Forwarded-Host": "a.b.c"}):
        assert Sub.get_root_domain() == "corp.example"


def test_a_root_url_without_scheme_separator_fails_even_with_the_header(module, monkeypatch):
    fake_request = types.SimpleNamespace(url_root="no-scheme/", headers={"X-Forwarded-Host": "a.b.c"})
    monkeypatch.setattr(module, "request", fake_request)
    with pytest.raises(IndexError, match="list index out of range"):
        FlaskToken.get_origin_fqdn()
    with pytest.raises(IndexError):
        FlaskToken.get_root_domain()


def test_outside_a_request_the_frameworks_error_propagates():
    with pytest.raises(RuntimeError, match="outside of request context"):
        FlaskToken.get_origin_fqdn()
    with pytest.raises(RuntimeError, match="outside of request context"):
        FlaskToken.get_root_domain()


class Text(str):
    """A str subclass: the root domain is then computed through its own methods."""


@pytest.mark.parametrize("header, root_url, origin, root_domain", [row for row in ROWS if row[0] is not NO_HEADER])
def test_a_str_subclass_gives_the_same_root_domain(app, header, root_url, origin, root_domain):
    class Sub(FlaskToken):
        @classmethod
        def get_origin_fqdn(cls):
            return Text(header)

    with app.test_request_context("/", base_url=root_url, headers={"X-Forwarded-Host": header}):
        assert Sub.get_root_domain() == root_domain


def test_a_host_object_with_its_own_split_is_asked(app):
    class Host(str):
        def split(self, separator):
            return ["www", "example", "org"]

    class Sub(FlaskToken):
        @classmethod
        def get_origin_fqdn(cls):
            return Host("anything")

    with app.test_request_context("/", headers={"X-Forwarded-Host": "ignored"}):
        assert Sub.get_root_domain() == "example.org"
