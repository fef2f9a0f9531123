"""The Redis store's watched adds and its watch: a view of the watched keys kept in step in
each process by a subscription.

A real redis-server on loopback (the session's, from conftest.py) for what Redis does, and
the stand-ins of tests/redis_server.py for what a broken or hostile server does. Nothing here
asserts a timing: a key published by another process must arrive before a generous deadline,
and a view that lost its server must say so before one.
"""

import logging
import multiprocessing
import threading
import time
import uuid
import warnings

import pytest
import redis
from redis_server import FakeRedis, always, like_redis
from support import helpers
from support.helpers import within

from vok_token.store import MAX_KEY_BYTES, RedisStore, StoreError

DEADLINE = 5.0  # seconds: a watched add reaches every view long before this
WATCHED = b"\xffwatched"  # after the prefix: the sorted set of watched keys, and its channel


@pytest.fixture
def open_redis(redis_server):
    """open_redis(**options) -> a RedisStore on the session's server; those of one test
    share one prefix, and each is closed after the test."""
    stores, prefix = [], f"test-{uuid.uuid4().hex}:"

    def open_one(url=None, **options):
        store = RedisStore(url or redis_server.url, prefix, **options)
        stores.append(store)
        return store

    yield open_one
    for store in stores:
        store.close()


@pytest.fixture
def client(redis_server):
    client = redis.Redis.from_url(redis_server.url, socket_timeout=5)
    yield client
    client.close()


def eventually(condition, deadline=DEADLINE, what="the condition"):
    helpers.eventually(condition, deadline, what)


def raises_store_error(call, errors):
    try:
        call()
    except StoreError as error:
        errors.append(error)
        return True
    return False


def add_in_a_new_process(url, prefix, key, watched, done):
    with RedisStore(url, prefix) as store:
        done.put(store.add(key, 600, watched=watched))


def test_a_logout_in_another_process_reaches_the_watch(open_redis, redis_server):
    store = open_redis()
    watch = store.watch("revoked:")
    assert watch.contains("login-1") is False  # in step: the first question waits for the full read
    context = multiprocessing.get_context("spawn")
    done = context.Queue()
    worker = context.Process(
        target=add_in_a_new_process, args=(redis_server.url, store.prefix, "revoked:login-1", 300, done)
    )
    worker.start()
    try:
        eventually(lambda: watch.contains("login-1"), what="the other process's logout reaching the watch")
        assert done.get(timeout=60) is True
    finally:
        worker.join(timeout=60)
    assert worker.exitcode == 0
    assert store.contains("revoked:login-1")


def test_a_watch_sees_only_its_prefix_and_its_own_process_at_once(open_redis):
    store, other = open_redis(), open_redis()
    revoked, begun = store.watch("revoked:"), store.watch("begun:")
    assert store.watch("revoked:") is revoked
    assert store.add("revoked:a", 60, watched=30) is True
    # This process's own add is in its views when add returns.
    assert revoked.contains("a") and not begun.contains("a") and not revoked.contains("revoked:a")
    other.add("begun:a", 60, watched=30)
    eventually(lambda: begun.contains("a"))
    assert not revoked.contains("b")


def test_a_new_view_reads_what_was_added_before_it(open_redis):
    open_redis().add("revoked:early", 60, watched=30)
    assert open_redis().watch("revoked:").contains("early")


def test_an_entry_drops_out_when_its_watch_ends(open_redis):
    store, other = open_redis(), open_redis()
    watch = store.watch("revoked:")
    assert store.add("revoked:short", 60, watched=0.2)
    assert watch.contains("short")
    time.sleep(0.4)
    assert not watch.contains("short")
    assert store.contains("revoked:short")  # the entry lives its ttl
    assert not other.watch("revoked:").contains("short")  # nor does a new full read bring it back


def test_a_later_add_keeps_the_longer_watch(open_redis, client):
    store = open_redis()
    watched = store.prefix.encode() + WATCHED
    assert store.add("revoked:k", 60, watched=30) is True
    first = client.zscore(watched, b"revoked:k")
    assert store.add("revoked:k", 60, watched=1) is False  # there already; still watched
    assert client.zscore(watched, b"revoked:k") == first
    store.add("revoked:k", 60, watched=50)
    assert client.zscore(watched, b"revoked:k") > first
    assert 0 < client.pttl(store.prefix.encode() + b"revoked:k") <= 60_000


def test_a_watched_add_drops_the_keys_whose_watch_ended(open_redis, client):
    store = open_redis()
    store.add("revoked:old", 60, watched=0.1)
    time.sleep(0.2)
    store.add("revoked:new", 60, watched=30)
    assert client.zrange(store.prefix.encode() + WATCHED, 0, -1) == [b"revoked:new"]


def test_a_watched_add_sends_single_key_commands_without_a_transaction():
    """So that each command may go to the node of a cluster that holds its key."""
    names = []

    def reply(name):
        names.append(name)
        answers = {b"SET": b"+OK\r\n", b"WAIT": b":1\r\n", b"HELLO": b"-ERR unknown command 'HELLO'\r\n"}
        return answers.get(name, b":1\r\n")

    with FakeRedis(reply) as fake, RedisStore(fake.url, replicas=1) as store:
        assert store.add("revoked:x", 60, watched=30) is True
    assert names[names.index(b"SET") :] == [b"SET", b"ZADD", b"ZREMRANGEBYSCORE", b"PUBLISH", b"WAIT"]


def publish(client, store, *payloads):
    for payload in payloads:
        client.publish(store.prefix.encode() + WATCHED, payload)


def until_ms(seconds):
    return int((time.time() + seconds) * 1000)


def test_replayed_and_older_messages_change_nothing(open_redis, client):
    store = open_redis()
    watch = store.watch("revoked:")
    store.add("revoked:kept", 60, watched=60)
    assert watch.contains("kept")  # the view is subscribed
    publish(client, store, *[b"%d revoked:kept" % until_ms(0.1)] * 3)
    publish(client, store, *[b"%d revoked:twice" % until_ms(0.3)] * 2)
    eventually(lambda: watch.contains("twice"))
    time.sleep(0.5)
    assert watch.contains("kept")  # the later time holds
    assert not watch.contains("twice")


HOSTILE_MESSAGES = [
    b"",
    b"revoked:no-time",
    b"%d" % until_ms(60),
    b"%drevoked:no-space" % until_ms(60),
    b"soon revoked:letters",
    b"-5 revoked:negative",
    b"+%d revoked:plus" % until_ms(60),
    b" %d revoked:leading-space" % until_ms(60),
    b"1.5e15 revoked:float",
    b"\xef\xbc\x91\xef\xbc\x92 revoked:wide-digits",
    b"99999999999999999999999 revoked:far",
    b"%d revoked:past" % until_ms(-1),
    b"%d revoked:\xff\xfe-not-utf-8" % until_ms(60),
    b"%d revoked:\xed\xa0\x80-surrogate" % until_ms(60),
    b"%d revoked:" % until_ms(60) + b"x" * MAX_KEY_BYTES,
    b"%d " % until_ms(60) + b"revoked:" + b"y" * (2 << 20),
    b"%d begun:other-prefix" % until_ms(60),
]


def test_hostile_messages_are_ignored(open_redis, client):
    store = open_redis()
    watch = store.watch("revoked:")
    assert not watch.contains("marker")
    publish(client, store, *HOSTILE_MESSAGES, b"%d revoked:marker" % until_ms(60))
    eventually(lambda: watch.contains("marker"))  # messages come in order: the others are through
    assert set(watch._entries) == {"marker"}
    assert watch.in_step


def resp(*items):
    """A RESP2 array of bulk strings (bytes) and integers."""
    out = [b"*%d\r\n" % len(items)]
    for item in items:
        out.append(b":%d\r\n" % item if isinstance(item, int) else b"$%d\r\n%s\r\n" % (len(item), item))
    return b"".join(out)


PONG = resp(b"pong", b"")


def pubsub_fake(channel, pushes=b"", ping=PONG, full_read=b"*0\r\n"):
    """A FakeRedis reply: SUBSCRIBE confirmed and followed by `pushes`, PING answered with
    `ping`, the full read with `full_read`."""
    return like_redis(SUBSCRIBE=resp(b"subscribe", channel, 1) + pushes, PING=ping, ZRANGEBYSCORE=full_read)


def test_a_watch_takes_only_messages_of_its_channel():
    prefix = "vok_token:"
    channel = prefix.encode() + WATCHED
    good = b"%d revoked:good" % until_ms(60)
    pushes = b"".join(
        [
            resp(b"message", b"vok_token:other", b"%d revoked:other-channel" % until_ms(60)),
            resp(b"pmessage", channel, channel, b"%d revoked:pattern" % until_ms(60)),
            resp(b"message", channel, 12345),
            resp(b"message", channel, b"%d revoked:a" % until_ms(60), b"extra"),
            b"*1\r\n*1\r\n$3\r\nabc\r\n",
            resp(b"smessage", channel, b"%d revoked:sharded" % until_ms(60)),
            resp(b"unsubscribe", b"vok_token:other", 0),
            resp(b"message", channel, good),
        ]
    )
    with FakeRedis(pubsub_fake(channel, pushes)) as fake, RedisStore(fake.url, timeout=1) as store:
        watch = store.watch("revoked:")
        eventually(lambda: watch.contains("good"))
        assert set(watch._entries) == {"good"}


def test_a_subscription_that_stops_answering_ping_puts_the_view_out_of_step():
    channel = b"vok_token:" + WATCHED
    with (
        FakeRedis(pubsub_fake(channel, ping=FakeRedis.SILENT)) as fake,
        RedisStore(fake.url, timeout=0.2) as store,
    ):
        watch = store.watch("revoked:")
        assert watch.contains("anyone") is False  # in step after the full read
        errors = []
        eventually(lambda: raises_store_error(lambda: watch.contains("anyone"), errors), deadline=10)
        assert "not known to be in step" in str(errors[0])


# A server that answers the full read with something no ZRANGEBYSCORE gives.
@pytest.mark.parametrize(
    "full_read",
    [
        b":1\r\n",
        b"-ERR no\r\n",
        b"*2\r\n$3\r\nabc\r\n$3\r\nxyz\r\n",
        b"*2\r\n:1\r\n:2\r\n",
        FakeRedis.SILENT,
        FakeRedis.HANG_UP,
    ],
    ids=repr,
)
def test_a_full_read_that_makes_no_sense_leaves_the_view_out_of_step(full_read):
    channel = b"vok_token:" + WATCHED
    with (
        FakeRedis(pubsub_fake(channel, full_read=full_read)) as fake,
        RedisStore(fake.url, timeout=0.3) as store,
    ):
        watch = store.watch("revoked:")
        for _ in range(3):
            kind, error = within(20, watch.contains, "anyone")
            assert kind == "raised" and isinstance(error, StoreError), (kind, error)


# What a server that is not Redis, or a broken one, answers to every command.
GARBAGE = [
    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
    b"\x00\xff\xfe\xfd garbage\r\n",
    b"-ERR not today\r\n",
    b":not a number\r\n",
    b"*3\r\n:1\r\n",
    b"$5\r\nab",
    FakeRedis.SILENT,
    FakeRedis.HANG_UP,
]

CALLS = {
    "add watched": lambda store: store.add("revoked:x", 60, watched=30),
    "put": lambda store: store.put("key", 60),
    "check": lambda store: store.check(),
    "watch": lambda store: store.watch("revoked:").contains("x"),
}


@pytest.mark.parametrize("answer", GARBAGE, ids=repr)
def test_a_server_that_is_not_redis_raises_store_error_and_never_hangs(answer):
    with FakeRedis(always(answer)) as fake, RedisStore(fake.url, timeout=0.3) as store:
        for name, call in CALLS.items():
            kind, error = within(20, call, store)
            assert kind == "raised" and isinstance(error, StoreError), (name, kind, error)


# Answers of a well-formed shape that Redis does not give to a watched add or a put.
@pytest.mark.parametrize(
    ("call", "answers"),
    [
        ("put", {"SET": b"$-1\r\n"}),
        ("put", {"SET": b":1\r\n"}),
        ("add watched", {"SET": b":1\r\n"}),
        ("add watched", {"ZADD": b"+OK\r\n"}),
        ("add watched", {"ZADD": b":-1\r\n"}),
        ("add watched", {"PUBLISH": b"$1\r\n1\r\n"}),
        ("add watched", {"ZREMRANGEBYSCORE": b"*-1\r\n"}),
    ],
    ids=repr,
)
def test_an_answer_redis_does_not_give_raises_store_error(call, answers):
    answers = {
        "SET": b"+OK\r\n",
        "ZADD": b":1\r\n",
        "ZREMRANGEBYSCORE": b":0\r\n",
        "PUBLISH": b":0\r\n",
    } | answers
    with FakeRedis(like_redis(**answers)) as fake, RedisStore(fake.url, timeout=5) as store:
        kind, error = within(20, CALLS[call], store)
    assert kind == "raised" and isinstance(error, StoreError), (kind, error)


@pytest.fixture
def user_without_channels(client, redis_server):
    """A Redis user that may use every key and command but no channel."""
    name = f"no-channels-{uuid.uuid4().hex[:8]}"
    client.acl_setuser(name, enabled=True, passwords=["+secret-password"], keys=["*"], commands=["+@all"])
    client.execute_command("ACL", "SETUSER", name, "resetchannels")
    yield name, redis_server.url.replace("//", f"//{name}:secret-password@")
    client.acl_deluser(name)


def test_a_server_that_refuses_subscribe(open_redis, client, user_without_channels):
    name, url = user_without_channels
    store = open_redis(url)
    watch = store.watch("revoked:")
    with pytest.raises(StoreError, match="not known to be in step.*NoPermissionError") as raised:
        watch.contains("x")
    assert "secret-password" not in str(raised.value)
    with pytest.raises(StoreError):
        store.add("revoked:x", 60, watched=30)  # PUBLISH is refused too
    # The view keeps trying: once the channel is allowed, it is in step.
    client.execute_command("ACL", "SETUSER", name, "allchannels")
    eventually(lambda: watch.contains("x"), deadline=10, what="the view getting in step")


def test_a_dropped_subscription_is_made_again_and_the_set_read_again(open_redis, client):
    store, other = open_redis(), open_redis()
    watch = store.watch("revoked:")
    assert not watch.contains("during")
    channel = store.prefix.encode() + WATCHED
    for round in range(3):
        client.client_kill_filter(_type="pubsub")
        other.add(f"revoked:during {round}", 60, watched=30)  # perhaps published to no one
        eventually(lambda round=round: watch.contains(f"during {round}"))
        eventually(lambda: client.pubsub_numsub(channel) == [(channel, 1)])


def test_a_watch_that_lost_redis_says_so_once_and_again_when_in_step(open_redis, client, caplog):
    caplog.set_level(logging.WARNING, logger="vok_token")
    store = open_redis()
    watch = store.watch("revoked:")
    assert not watch.contains("x")

    def said():  # this watch's lines, on the package's one logger
        return [
            r.getMessage()
            for r in caplog.records
            if r.name == "vok_token" and repr(watch.prefix) in r.getMessage()
        ]

    client.client_kill_filter(_type="pubsub")
    eventually(
        lambda: any("in step with Redis again" in line for line in said()), what="the watch back in step"
    )
    assert [line.split(": ")[0] for line in said()] == [
        f"the watch of {watch.prefix!r} lost Redis",
        f"the watch of {watch.prefix!r} is in step with Redis again",
    ]


def test_threads_asking_while_keys_arrive(open_redis):
    store, other = open_redis(), open_redis()
    watch = store.watch("revoked:")
    assert not watch.contains("0")
    keys, failures, stop = [str(n) for n in range(200)], [], threading.Event()

    def ask():
        seen = set()
        while not stop.is_set():
            time.sleep(0.001)  # the writer and the view's thread get their turn
            for key in keys:
                answer = watch.contains(key)
                if key in seen and not answer:
                    failures.append(f"{key} seen, then not")
                if answer:
                    seen.add(key)

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    try:
        for key in keys:
            other.add(f"revoked:{key}", 60, watched=30)
        eventually(lambda: all(watch.contains(key) for key in keys))
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=30)
    assert not failures


def in_a_child(store, watch, done):
    """In a child made by fork: the parent's view answers from a subscription of the child's
    own, and sees the child's add and the parent's."""
    try:
        answers = [watch.contains("before fork")]
        store.add("revoked:from the child", 60, watched=30)
        answers.append(watch.contains("from the child"))
        end = time.monotonic() + DEADLINE
        while not watch.contains("from the parent") and time.monotonic() < end:
            time.sleep(0.01)
        answers.append(watch.contains("from the parent"))
        done.put(answers)
    except BaseException as error:  # noqa: BLE001  (the parent shows what went wrong)
        done.put(repr(error))


def test_a_view_used_before_fork_serves_parent_and_child(open_redis, client):
    store, other = open_redis(), open_redis()
    watch = store.watch("revoked:")
    store.add("revoked:before fork", 60, watched=30)
    assert watch.contains("before fork") and watch.in_step
    context = multiprocessing.get_context("fork")
    done = context.Queue()
    with warnings.catch_warnings():
        # Python warns of fork in a process with threads; the child starts its own.
        warnings.filterwarnings("ignore", r".*use of fork\(\) may lead to deadlocks", DeprecationWarning)
        child = context.Process(target=in_a_child, args=(store, watch, done))
        child.start()
    try:
        channel = store.prefix.encode() + WATCHED
        eventually(lambda: client.pubsub_numsub(channel) == [(channel, 2)], what="the child's subscription")
        other.add("revoked:from the parent", 60, watched=30)
        assert done.get(timeout=60) == [True, True, True]
    finally:
        child.join(timeout=60)
    assert child.exitcode == 0
    # The parent's subscription is its own: the child's exit left it working.
    other.add("revoked:after the child", 60, watched=30)
    eventually(lambda: watch.contains("after the child") and watch.contains("from the child"))


def test_a_closed_store_closes_its_watches(open_redis):
    store = open_redis()
    watch = store.watch("revoked:")
    assert not watch.contains("x")
    thread = watch._thread
    store.close()
    with pytest.raises(StoreError, match="is closed"):
        watch.contains("x")
    assert not thread.is_alive()


@pytest.mark.parametrize("key", [b"x", None, 1])
def test_a_watch_takes_text(open_redis, key):
    store = open_redis()
    with pytest.raises(TypeError, match="text"):
        store.watch("revoked:").contains(key)
    with pytest.raises(TypeError, match="text"):
        store.watch(key)


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"replicas": -1}, ValueError, "from 0 to 100"),
        ({"replicas": 101}, ValueError, "from 0 to 100"),
        ({"replicas": True}, TypeError, "not bool"),
        ({"replicas": "1"}, TypeError, "not str"),
        ({"url": "redis://:secret-password@127.0.0.1:1/0?replicas=one"}, ValueError, "whole number"),
        ({"url": "redis://:secret-password@127.0.0.1:1/0?replicas=-1"}, ValueError, "whole number"),
    ],
)
def test_replicas_is_checked(options, error, message):
    url = options.pop("url", "redis://127.0.0.1:1/0")
    with pytest.raises(error, match=message) as raised:
        RedisStore(url, **options)
    assert "secret-password" not in str(raised.value)


@pytest.mark.parametrize("how", ["keyword", "url"])
def test_a_watched_add_that_no_replica_holds_raises(open_redis, redis_server, how):
    """The session's server has no replica: WAIT counts none."""
    store = open_redis(replicas=1) if how == "keyword" else open_redis(f"{redis_server.url}?replicas=1")
    assert store.replicas == 1
    with pytest.raises(StoreError, match="reached 0 of the 1 replicas"):
        store.add("revoked:x", 60, watched=30)
    assert store.add("revoked:plain", 60) is True  # only watched adds wait


def test_a_view_that_lost_its_subscription_answers_no_more(open_redis, client, redis_server):
    # Messages published while the subscription is down reach no one: from the moment the
    # view knows it lost the subscription until a full read, no "no" of its is safe.
    name = f"viewer-{uuid.uuid4().hex[:8]}"
    client.acl_setuser(name, enabled=True, passwords=["+secret-password"], keys=["*"], commands=["+@all"])
    client.execute_command("ACL", "SETUSER", name, "allchannels")
    try:
        store = open_redis(redis_server.url.replace("//", f"//{name}:secret-password@"))
        other = open_redis()
        watch = store.watch("revoked:")
        assert watch.contains("gone") is False
        client.acl_setuser(name, enabled=False)  # it cannot subscribe again
        client.client_kill_filter(user=name)
        eventually(lambda: watch._last_error is not None, what="the view noticing")
        other.add("revoked:gone", 60, watched=30)  # published to no one
        with pytest.raises(StoreError, match="not known to be in step"):
            watch.contains("gone")
    finally:
        client.acl_deluser(name)
