"""What the Redis store reports about its server (check()) and how it names it (url).

The settings are changed with CONFIG SET on a redis-server of this module's own, so that no
other test sees them; refusals come from a real ACL and from a stand-in that knows neither
INFO nor CONFIG, as some proxies do.
"""

import shutil
import uuid

import pytest
import redis
from redis.sentinel import Sentinel
from redis_server import MISSING, FakeRedis, RedisServer, like_redis

from vok_token.store import RedisStore, store_from_url

PLAIN = {"appendonly": "no", "appendfsync": "everysec", "save": "", "maxmemory-policy": "noeviction"}


@pytest.fixture(scope="module")
def own_server(tmp_path_factory):
    if shutil.which("redis-server") is None:
        pytest.skip(MISSING)
    server = RedisServer(tmp_path_factory.mktemp("redis-check")).start()
    yield server
    server.stop()


@pytest.fixture
def configure(own_server):
    """configure(**settings) sets the server's settings; each test starts from PLAIN."""
    client = redis.Redis.from_url(own_server.url, socket_timeout=5)

    def set_all(**settings):
        for name, value in settings.items():
            client.config_set(name.replace("_", "-"), value)

    set_all(**PLAIN)
    yield set_all
    set_all(**PLAIN)
    client.close()


def check(url, **options):
    with RedisStore(url, **options) as store:
        return store.check()


def test_check_reports_the_facts_of_a_server(own_server, configure):
    report = check(own_server.url)
    assert report.url == own_server.url
    assert report.latency > 0
    version = redis.Redis.from_url(own_server.url, socket_timeout=5).info("server")["redis_version"]
    assert report.facts == {
        "version": str(version),
        "role": "master",
        "replicas": "0",
        "persistence": "AOF off, RDB off",
        "maxmemory-policy": "noeviction",
    }
    [warning] = report.warnings
    assert "a restart forgets every logout" in warning and "appendonly yes" in warning


@pytest.mark.parametrize(
    ("settings", "persistence"),
    [
        ({"appendonly": "yes"}, "AOF on (appendfsync everysec), RDB off"),
        ({"save": "60 1000"}, "AOF off, RDB save 60 1000"),
        (
            {"appendonly": "yes", "appendfsync": "always", "save": "3600 1"},
            "AOF on (appendfsync always), RDB save 3600 1",
        ),
    ],
)
def test_a_copy_on_disk_is_reported_and_not_warned(own_server, configure, settings, persistence):
    configure(**settings)
    report = check(own_server.url)
    assert report.facts["persistence"] == persistence
    assert report.warnings == ()


@pytest.mark.parametrize(
    "policy", ["allkeys-lru", "allkeys-lfu", "allkeys-random", "volatile-lru", "volatile-ttl"]
)
def test_an_eviction_policy_that_can_drop_logouts_is_warned(own_server, configure, policy):
    configure(maxmemory_policy=policy, appendonly="yes")
    report = check(own_server.url)
    assert report.facts["maxmemory-policy"] == policy
    [warning] = report.warnings
    assert policy in warning and "maxmemory-policy noeviction" in warning


def test_a_replica_and_missing_replicas_are_warned(own_server, configure, tmp_path):
    configure(appendonly="yes")
    assert any(
        "wait for 2 replicas but 0 are connected" in w for w in check(own_server.url, replicas=2).warnings
    )
    replica = RedisServer(
        tmp_path, "--replicaof", "127.0.0.1", own_server.port, "--appendonly", "yes"
    ).start()
    try:
        report = check(replica.url)
    finally:
        replica.stop()
    assert report.facts["role"] == "slave"
    assert any("is a replica, which refuses writes" in w for w in report.warnings)


def test_a_user_refused_info_and_config_gets_unknown_facts(own_server, configure):
    admin = redis.Redis.from_url(own_server.url, socket_timeout=5)
    name = f"no-info-{uuid.uuid4().hex[:8]}"
    admin.acl_setuser(
        name,
        enabled=True,
        passwords=["+secret-password"],
        keys=["*"],
        channels=["*"],
        commands=["+@all", "-info", "-config"],
    )
    try:
        report = check(own_server.url.replace("//", f"//{name}:secret-password@"))
    finally:
        admin.acl_deluser(name)
        admin.close()
    assert set(report.facts.values()) == {"unknown"}
    assert report.warnings == ()
    assert "secret-password" not in report.url


# What a proxy or an older server answers to INFO and CONFIG GET.
PROXY = {
    "PING": b"+PONG\r\n",
    "INFO": b"-ERR unknown command 'INFO'\r\n",
    "CONFIG": b"-ERR unknown command 'CONFIG'\r\n",
}


def bulk(text):
    return b"$%d\r\n%s\r\n" % (len(text), text)


@pytest.mark.parametrize(
    ("answers", "facts", "warned"),
    [
        ({}, {"version": "unknown", "persistence": "unknown", "maxmemory-policy": "unknown"}, []),
        (
            {
                "INFO": bulk(
                    b"# Server\r\nredis_version:6.0.9\r\nrole:master\r\naof_enabled:1\r\nmaxmemory_policy:noeviction"
                )
            },
            {"version": "6.0.9", "role": "master", "persistence": "AOF on, RDB unknown"},
            ["older than 6.2"],
        ),
        (
            {"INFO": bulk(b"redis_version:7.2.4\r\naof_enabled:0\r\nmaxmemory_policy:volatile-lru")},
            {"version": "7.2.4", "persistence": "AOF off, RDB unknown", "maxmemory-policy": "volatile-lru"},
            ["maxmemory-policy is volatile-lru"],
        ),
        (
            {"INFO": bulk(b"aof_enabled:maybe\r\nrole:\x00\xff")},
            {"persistence": "unknown", "role": "unknown"},
            [],
        ),
        (
            # redis-py reads "a=1,b=2" as a dictionary, "1.5" as a float.
            {"INFO": bulk(b"aof_enabled:a=1,b=2\r\nconnected_slaves:x=1,y=2\r\nrole:a=1,b=2")},
            {"persistence": "unknown", "role": "unknown", "replicas": "unknown"},
            [],
        ),
        ({"INFO": bulk(b"aof_enabled:1.0\r\nredis_version:a=1,b=2")}, {"version": "unknown"}, []),
    ],
    ids=["refused", "old server", "eviction", "nonsense", "dictionaries", "float"],
)
def test_a_proxy_that_refuses_or_answers_oddly_gets_unknown_facts(answers, facts, warned):
    with FakeRedis(like_redis(**(PROXY | answers))) as fake:
        report = check(fake.url)
    assert {name: report.facts[name] for name in facts} == facts
    assert [any(part in warning for warning in report.warnings) for part in warned] == [True] * len(warned)
    assert len(report.warnings) == len(warned)


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("redis://:secret-password@127.0.0.1:1/0", "redis://127.0.0.1:1/0"),
        ("redis://user:secret-password@127.0.0.1:1/0", "redis://user@127.0.0.1:1/0"),
        (
            "rediss://user:secret-password@cache.internal:6380/2?ssl_cert_reqs=required",
            "rediss://user@cache.internal:6380/2?ssl_cert_reqs=required",
        ),
        ("unix:///run/redis.sock?db=1&password=secret-password", "unix:///run/redis.sock?db=1"),
        ("redis://127.0.0.1:1/0?replicas=1", "redis://127.0.0.1:1/0?replicas=1"),
        ("redis://127.0.0.1:1/0#secret-password", "redis://127.0.0.1:1/0"),
        (
            "redis+sentinel://app:secret-password@s1:26380,s2/logins/1?replicas=1&sentinel_password=secret-password",
            "redis+sentinel://app@s1:26380,s2/logins/1?replicas=1",
        ),
    ],
)
def test_the_url_shows_no_password(url, shown):
    with RedisStore(url) as store:
        assert store.url == shown


@pytest.mark.parametrize(
    ("make", "shown"),
    [
        (
            lambda: redis.Redis(host="cache.internal", port=1, db=3, password="secret-password"),
            "redis://cache.internal:1/3",
        ),
        (lambda: redis.Redis(host="::1", port=1, ssl=True), "rediss://[::1]:1/0"),
        (lambda: redis.Redis(unix_socket_path="/run/redis.sock", db=2), "unix:///run/redis.sock?db=2"),
        (
            lambda: Sentinel([("s1", 26380), ("s2", 26379)], password="secret-password").master_for(
                "logins", db=1
            ),
            "redis+sentinel://s1:26380,s2:26379/logins/1",
        ),
    ],
    ids=["tcp", "tls", "unix", "sentinel"],
)
def test_a_client_passed_in_is_named_by_its_server(make, shown):
    client = make()
    client.connection_pool.connection_kwargs["socket_timeout"] = 1
    try:
        assert RedisStore(client).url == shown
    finally:
        client.close()


# Passwords with a character that URLs reserve, left unescaped (base64 gives "/" and "+"):
# the URL then splits elsewhere, and the password lands in the port or the path.
@pytest.mark.parametrize(
    "url",
    [
        "redis://:123/4567@127.0.0.1:1/0",
        "redis://:Xq7/Zk9+Wv@127.0.0.1:1/0",
        "redis://user:Xq7#Zk9@127.0.0.1:1/0",
        "redis://user:Xq7?Zk9@127.0.0.1:1/0",
        "redis://:123?Zk9@127.0.0.1:1/0",
        "rediss://:Xq7/Zk9@cache.internal:6380/0",
        "redis+sentinel://app:Xq7/Zk9@s1:26380/logins/0",
    ],
)
def test_a_password_with_reserved_characters_is_never_shown(url):
    secrets = {"123", "4567", "Xq7", "Zk9", "Wv"}
    try:
        store = store_from_url(url)
    except ValueError as error:
        assert not any(secret in str(error) for secret in secrets), error
        assert "percent-encode" in str(error)
    else:
        with store:
            assert not any(secret in store.url for secret in secrets), store.url


def test_a_client_that_decodes_answers_is_refused(redis_server):
    # The channel of the watched keys is named with a byte that no UTF-8 text holds: such
    # a client's watch could never subscribe, and every request would go unchecked.
    client = redis.Redis.from_url(redis_server.url, socket_timeout=1, decode_responses=True)
    try:
        with pytest.raises(ValueError, match="decode_responses"):
            RedisStore(client)
    finally:
        client.close()
