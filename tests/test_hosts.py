"""One plain-host rule: vok_token.hosts, the class's X-Forwarded-Host, and the Flask layer
trusting one proxy give the same answer for every host."""

import flask
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.model import KEY
from werkzeug.middleware.proxy_fix import ProxyFix

from vok_token.flask import TokenManager
from vok_token.hosts import is_plain_host, split_host_port
from vok_token.token import FlaskToken

FALLBACK = "internal.example:8080"
PROPERTY = settings(
    max_examples=500, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)


def the_class_keeps(app, header):
    """Whether FlaskToken takes `header`, a forwarded host, as the origin host."""
    with app.test_request_context("/", base_url=f"http://{FALLBACK}/", headers={"X-Forwarded-Host": header}):
        return FlaskToken.get_origin_fqdn() == header


# Labels near the length limits, names near 253 characters, ports and IPv6 literals.
labels = st.one_of(
    st.from_regex(r"[A-Za-z0-9_-]{1,8}", fullmatch=True),
    st.sampled_from(["-", "_", "a-", "-a", "a" * 63, "b" * 64, "", "é"]),
)
names = st.builds(
    lambda parts, long, dot: ".".join(["x" * 63] * long + parts) + dot,
    st.lists(labels, min_size=1, max_size=4),
    st.integers(0, 4),
    st.sampled_from(["", ".", ".."]),
)
ipv6 = st.builds("[{}]".format, st.text(alphabet="0123456789abcdefABCDEFg:.", max_size=10))
ports = st.sampled_from(["", ":", ":0", ":81", ":65535", ":123456", ":8a", "::81", ": 81"])
hosts = st.one_of(
    st.builds(str.__add__, st.one_of(names, ipv6), ports),
    st.text(alphabet="aZ09-_.:[]@/; é\t", max_size=30),
    st.sampled_from(["[", "]", "[::1", "::1", "[::1]]", "[:]", "[::]"]),
)


@PROPERTY
@given(header=hosts)
def test_the_python_rule_is_the_class_rule(app, header):
    # The class takes the first comma-separated entry without the blanks around it; here the
    # header is one entry, so what it keeps is what its host rule accepts.
    if header == FALLBACK or header != header.strip(" \t"):
        return
    assert the_class_keeps(app, header) == is_plain_host(header)


# Long inputs of the characters a bracketed literal is made of: each answer as the class
# gives it, in time that grows with the length (bench/bench_hosts.py times it).
long_hosts = st.one_of(
    st.builds(
        lambda n, tail: "[" + ":" * n + tail,
        st.integers(1000, 20000),
        st.sampled_from(["x]", "]", "]:80", ""]),
    ),
    st.text(alphabet="[]:.0123456789abcdefx", min_size=1000, max_size=5000),
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(header=long_hosts)
def test_long_hosts_get_the_class_answer(app, header):
    assert the_class_keeps(app, header) == is_plain_host(header)


HOSTS = [
    ("a.b_c.d", True),
    ("_dmarc.example.org", True),
    ("-a.b-.c", True),  # "-" at a label's edge
    ("A-1.b_2.C:8443", True),
    ("app.example.org.", True),
    ("192.0.2.7:81", True),
    ("[2001:db8::7]:8443", True),
    ("localhost", True),
    (".".join(["a" * 63] * 3 + ["b" * 61]), True),  # 253 characters
    (".".join(["a" * 63] * 3 + ["b" * 62]), False),  # 254
    ("x" * 64 + ".b.c", False),
    ("a..b", False),
    ("a.b.c:", False),
    ("a.b.c:123456", False),
    ("a.b.c;Path=/x", False),
    ("a.b.c:@evil.com", False),
    ("a b.c", False),
    ("[::1", False),
    ("[]", False),
    ("[:]", False),
    ("bücher.example", False),
    ("", False),
]


@pytest.mark.parametrize("trust", ["setting", "proxy_fix"])
@pytest.mark.parametrize(("host", "plain"), HOSTS)
def test_the_class_and_the_layer_trusting_one_proxy_agree(app, trust, host, plain):
    assert is_plain_host(host) == plain
    assert the_class_keeps(app, host) == plain

    layered = flask.Flask("hosts_layer")
    layered.config.update(
        VOK_TOKEN_KEYS=[KEY],
        VOK_TOKEN_TRUST_FORWARDED_HOST=trust == "setting",
        VOK_TOKEN_IMPLICIT_REFRESH=False,
    )
    manager = TokenManager(layered)
    if trust == "proxy_fix":
        layered.wsgi_app = ProxyFix(layered.wsgi_app, x_host=1)

    @layered.get("/")
    def origin():
        return {
            "forwarded": flask.request.headers.get("X-Forwarded-Host"),
            "origin": manager.token_class.get_origin_fqdn(),
        }

    # The proxy appends the host it was asked for to what the client sent.
    headers = {"X-Forwarded-Host": f"evil.example, {host}"}
    response = layered.test_client().get("/", base_url="http://internal/", headers=headers)
    if response.status_code == 400:
        # ProxyFix made it the request's Host, which Werkzeug refuses: kept by nobody.
        assert trust == "proxy_fix" and not plain
        return
    seen = response.json
    assert (seen["forwarded"] == host) == plain
    if plain:
        assert seen["origin"] == host
    else:
        assert seen["forwarded"] is None


@pytest.mark.parametrize(
    ("text", "parts"),
    [("a.b", ("a.b", "")), ("a.b:81", ("a.b", "81")), ("[::1]:5000", ("[::1]", "5000")), ("a.b:x", None)],
)
def test_split_host_port(text, parts):
    assert split_host_port(text) == parts
