"""The Redis store behind Sentinel: the ``redis+sentinel://`` URL, and a failover that
loses no logout the store acknowledged.

The failover runs on a real primary, one replica and three redis-sentinel processes on
loopback (tests/redis_server.py), which call the primary down after a second of silence.
"""

import shutil
import time
import uuid

import pytest
from redis.sentinel import Sentinel
from redis_server import MISSING, SENTINEL_MISSING, SentinelGroup, free_port, sentinel_command
from support import helpers

from vok_token.store import RedisStore, StoreError, store_from_url
from vok_token.store.redis import SentinelURL


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        (
            "redis+sentinel://127.0.0.1:26380,127.0.0.1:26381/mymaster/2",
            {"sentinels": [("127.0.0.1", 26380), ("127.0.0.1", 26381)], "service": "mymaster", "db": 2},
        ),
        (
            "redis+sentinel://one.internal,two.internal:1234/logins",
            {"sentinels": [("one.internal", 26379), ("two.internal", 1234)], "db": 0, "password": None},
        ),
        ("redis+sentinel://:hunter2@s1/logins/0", {"username": None, "password": "hunter2"}),
        ("redis+sentinel://app:p%40ss%3Aword@s1/logins", {"username": "app", "password": "p@ss:word"}),
        (
            "redis+sentinel://[::1]:26380,[fe80::1]/logins",
            {"sentinels": [("::1", 26380), ("fe80::1", 26379)]},
        ),
        ("REDIS+SENTINEL://s1/my%20service", {"service": "my service"}),
        (
            (
                "redis+sentinel://:in-userinfo@s1/logins?replicas=2&password=in-query"
                "&sentinel_username=watcher&sentinel_password=sentinel-secret"
            ),
            {
                "replicas": 2,
                "password": "in-query",
                "sentinel_username": "watcher",
                "sentinel_password": "sentinel-secret",
            },
        ),
    ],
)
def test_a_sentinel_url_names_the_sentinels_the_service_and_the_logins(url, expected):
    parsed = SentinelURL.parse(url)
    assert {name: getattr(parsed, name) for name in expected} == expected


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("redis+sentinel://:hunter2@s1", "names the service"),
        ("redis+sentinel://:hunter2@s1/", "names the service"),
        ("redis+sentinel://:hunter2@s1/logins/0/more", "names the service"),
        ("redis+sentinel://:hunter2@s1/logins/zero", "must be a number"),
        ("redis+sentinel://:hunter2@s1/logins/99999999", "must be a number"),
        ("redis+sentinel://:hunter2@/logins", "host:port"),
        ("redis+sentinel://:hunter2@s1,,s2/logins", "host:port"),
        ("redis+sentinel://:hunter2@s1:0/logins", "host:port"),
        ("redis+sentinel://:hunter2@s1:65536/logins", "host:port"),
        ("redis+sentinel://:hunter2@s1:-1/logins", "host:port"),
        ("redis+sentinel://:hunter2@s1:２６３７９/logins", "host:port"),
        ("redis+sentinel://:hunter2@[::1]x/logins", "host:port"),
        ("redis+sentinel://:hunter2@[::1/logins", "malformed|Invalid IPv6 URL"),
        ("redis+sentinel://:hunter2@s1/logins?replicas=many", "whole number"),
        ("redis+sentinel://:hunter2@s1/logins?replicas=1&replicas=2", "once, and no other"),
        ("redis+sentinel://:hunter2@s1/logins?hunter2", "once, and no other"),
        ("redis+sentinel://:hunter2@s1/logins?socket_timeout=0", "once, and no other"),
        ("redis+sentinel://:hunter2@s1/logins#hunter2", "no fragment"),
    ],
)
def test_a_malformed_sentinel_url_is_refused_without_repeating_it(url, message):
    with pytest.raises(ValueError, match=message) as raised:
        store_from_url(url)
    assert "hunter2" not in str(raised.value)


def test_sentinels_that_do_not_answer_raise_store_error_without_the_password():
    url = f"redis+sentinel://:hunter2@127.0.0.1:{free_port()},127.0.0.1:{free_port()}/logins"
    with store_from_url(url) as store:
        assert store.url.startswith("redis+sentinel://127.0.0.1:")
        for call in (lambda: store.add("revoked:x", 60, watched=30), store.check):
            with pytest.raises(StoreError, match="No master found") as raised:
                call()
            assert "hunter2" not in str(raised.value)
        with pytest.raises(StoreError, match="not known to be in step"):
            store.watch("revoked:").contains("x")


@pytest.fixture(scope="module")
def sentinel_group(tmp_path_factory):
    """One primary, one replica and three Sentinels for the module; the last test kills the
    primary."""
    if shutil.which("redis-server") is None:
        pytest.skip(MISSING)
    if sentinel_command() is None:
        pytest.skip(SENTINEL_MISSING)
    group = SentinelGroup(tmp_path_factory.mktemp("sentinel")).start()
    yield group
    group.stop()


def eventually(condition, deadline, what):
    helpers.eventually(condition, deadline, what, every=0.05)


def test_a_store_finds_the_primary_through_sentinel(sentinel_group):
    prefix = f"test-{uuid.uuid4().hex}:"
    with RedisStore(f"{sentinel_group.url}?replicas=1", prefix) as store:
        assert store.add("revoked:a", 60, watched=30) is True  # the replica acknowledged it
        assert store.watch("revoked:").contains("a")
        report = store.check()
    assert report.facts["role"] == "master" and report.facts["replicas"] == "1"
    assert report.facts["sentinel"] == f"service vok, primary 127.0.0.1:{sentinel_group.primary.port}"
    # A client made by redis-py's own Sentinel, passed in, serves as well.
    sentinel = Sentinel([("127.0.0.1", port) for port, _ in sentinel_group.sentinels], socket_timeout=1)
    client = sentinel.master_for("vok", socket_timeout=1)
    try:
        with RedisStore(client, prefix) as store:
            assert store.url == sentinel_group.url
            assert store.contains("revoked:a")
    finally:
        client.close()
        sentinel.close()


def test_no_acknowledged_logout_is_lost_when_the_primary_dies(sentinel_group):
    """Logouts go on while the primary is killed: each that returned True is on the new
    primary and reaches a watch made before; each failure is a StoreError, and none hangs."""
    group, prefix = sentinel_group, f"test-{uuid.uuid4().hex}:"
    writer = RedisStore(f"{group.url}?replicas=1", prefix, timeout=1)
    reader = RedisStore(group.url, prefix, timeout=1)
    try:
        watch = reader.watch("revoked:")
        assert not watch.contains("nobody")
        old_port, acknowledged, errors, slowest = group.primary.port, [], [], 0.0
        deadline = time.monotonic() + 60
        for n in range(1_000_000):
            assert time.monotonic() < deadline, "the Sentinels did not promote the replica"
            start = time.monotonic()
            try:
                if writer.add(f"revoked:{n}", 600, watched=300):
                    acknowledged.append(str(n))
            except StoreError as error:  # anything else fails the test
                errors.append(error)
                time.sleep(0.01)
            slowest = max(slowest, time.monotonic() - start)
            if len(acknowledged) == 50 and group.primary.process is not None:
                group.primary.kill()
            elif group.primary.process is None and group.primary_port() not in (None, old_port):
                break
        group.wait_for_failover(old_port)
        assert slowest < 20, "a logout hung during the failover"
        assert errors, "the loop did not run across the failover"

        with RedisStore(group.url, prefix) as survivor:  # asks the Sentinels afresh
            missing = [key for key in acknowledged if not survivor.contains(f"revoked:{key}")]
            assert not missing, f"{len(missing)} acknowledged logouts were lost"
            eventually(
                lambda: all(watch.contains(key) for key in acknowledged),
                30,
                "the watch following the failover",
            )
            survivor.add("revoked:after the failover", 600, watched=300)
            eventually(
                lambda: watch.contains("after the failover"),
                5,
                "a logout on the new primary reaching the watch",
            )
        # The writer's own client follows too; with no replica left, its watched adds fail.
        eventually(
            lambda: writer.add("revoked:plain", 600) is True, 30, "the writer reaching the new primary"
        )
        with pytest.raises(StoreError, match="reached 0 of the 1 replicas"):
            writer.add("revoked:unreplicated", 600, watched=300)
    finally:
        writer.close()
        reader.close()
