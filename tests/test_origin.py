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
    ("192.0.2.7:81", "http://internal/", "192.0.2.7:81", "192.0.2.7:81"),  # an address, port aside
    ("1.2.3:81", "http://internal/", "1.2.3:81", "1.2.3:81"),
    ("7:81", "http://internal/", "7:81", "7:81"),
    ("a.2.7:81", "http://internal/", "a.2.7:81", "2.7:81"),  # a name with numeric labels
    ("10.7", "http://internal/", "10.7", "10.7"),
    ("1.2.3", "http://internal/", "1.2.3", "1.2.3"),
    ("h", "http://internal/", "h", ""),
    ("a.b.c.", "http://internal/", "a.b.c.", "b.c."),
    ("a.b.c", "http://x.y.z:8080/mount/", "a.b.c", "b.c"),  # the header wins
    ("[2001:db8::7]", "http://internal/", "[2001:db8::7]", "[2001:db8::7]"),
    ("[::1]:5000", "http://internal/", "[::1]:5000", "[::1]:5000"),
    ("A-1.b_2.C", "http://internal/", "A-1.b_2.C", "b_2.C"),
    # Chained proxies: the first entry is the host the client asked for.
    ("a.b.c, d.e.f", "http://internal/", "a.b.c", "b.c"),
    (" a.b.c:81 ,d.e.f", "http://internal/", "a.b.c:81", "b.c:81"),
]

# A forwarded host that is not a plain host[:port] is no forwarded host: the request's own
# host is the origin and nothing is dropped from it.
NOT_A_HOST = [
    "",
    " ",
    ", a.b.c",
    "a.vok.localhost;Path=/admin",
    "a.evil.com; Domain=evil.com",
    "a.b.c:@evil.com",
    "a.b.c@evil.com",
    "a.b.c/evil",
    "a.b.c:",
    "a.b.c:81x",
    "a.b.c:123456",
    "a..b.c",
    ".a.b.c",
    "a.b.c..",
    "x" * 64 + ".b.c",
    ("a" * 60 + ".") * 5 + "c",  # labels fit, the name is over 253 characters
    "a b.c.d",
    "a.b.c\tx",
    "[::1",
    "[]",
    "[::g]",
    "[::1]x",
    "::1",
    "١.٢.٣",  # Unicode digits
    "bücher.example",  # a name not in its ASCII form
]


@pytest.mark.parametrize("header, root_url, origin, root_domain", ROWS)
def test_origin_and_root_domain(app, header, root_url, origin, root_domain):
    headers = {} if header is NO_HEADER else {"X-Forwarded-Host": header}
    with app.test_request_context("/", base_url=root_url, headers=headers):
        assert FlaskToken.get_origin_fqdn() == origin
        assert FlaskToken.get_root_domain() == root_domain


@pytest.mark.parametrize("header", NOT_A_HOST)
def test_a_forwarded_value_that_names_no_host_is_ignored(app, header):
    with app.test_request_context(
        "/", base_url="http://app.example.org:8080/", headers={"X-Forwarded-Host": header}
    ):
        assert FlaskToken.get_origin_fqdn() == "app.example.org:8080"
        assert FlaskToken.get_root_domain() == "app.example.org:8080"


def test_the_longest_names_are_hosts(app):
    label = "a" * 63
    name = ".".join([label] * 3 + ["b" * 61])  # 253 characters
    for header in (f"{label}.b.c", name, name + ".", name + ":65535"):
        with app.test_request_context("/", headers={"X-Forwarded-Host": header}):
            assert FlaskToken.get_origin_fqdn() == header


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


@pytest.mark.parametrize(
    "header, root_url, origin, root_domain",
    [row for row in ROWS if row[0] is not NO_HEADER and row[0] == row[2]],
)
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
