"""The cost of one store operation, for the in-process, SQLite and Redis stores side by side.

Run by hand from the root of the checkout, with ``PYTHONPATH=tests`` for the Redis server of
tests/redis_server.py:

    PYTHONPATH=tests python bench/bench_store.py [--rounds 7] [--number 2000] [--redis URL]

Each round times `number` calls of each operation on each store, the stores taking turns; the
table gives the median over the rounds, in microseconds per call, from one thread. The
watch rows ask the view of ``store.watch("revoked:")``, which the SQLite store keeps in step
with one ``PRAGMA data_version`` a question; the others ask their store. The SQLite
store is a file in a temporary directory; the Redis store talks to a redis-server started on
a free loopback port (or to the server at --redis URL), so each Redis call is a round trip
through the loopback interface.

The map rows set the fields of maps of 20 fields, and read such a map whole.

Then, for Redis: a watched add (one pipeline) and the watch's `contains` beside a dictionary
lookup and an EXISTS; how long a watched add takes to reach the watch of another process
(which polls every 0.1 ms); and the bytes that Redis holds for a logout, a login and a
watched key (MEMORY USAGE).
"""

import argparse
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import time
import timeit
import uuid

from redis_server import MISSING, RedisServer  # tests/redis_server.py, on PYTHONPATH

from vok_token.store import MemoryStore, RedisStore, SQLiteStore

TTL = 3600


def operations(number):
    """name -> (prepare(store, round), run(store, round)); run makes `number` calls."""

    def keys(round, kind):
        return [f"{kind} {round} {n}" for n in range(number)]

    def fill(kind):
        def prepare(store, round):
            for key in keys(round, kind):
                store.add(key, TTL)

        return prepare

    def none(store, round):
        pass

    def watched(store, round):
        for key in keys(round, "revoked"):
            store.add(f"revoked:{key}", TTL, watched=TTL)

    def ask_watch(kind):
        def run(store, round):
            view = store.watch("revoked:")  # one view per prefix, as the extension asks it
            return [view.contains(key) for key in keys(round, kind)]

        return run

    login = "x" * 300  # a login's record in the list of a user's logins: about 300 bytes of JSON

    def logins(store, round):
        for n in range(20):
            store.set_field(f"logins:{round}", f"login {n}", login, TTL)

    def set_fields(store, round):
        return [
            store.set_field(f"logins:{round} {n // 20}", f"login {n % 20}", login, TTL) for n in range(number)
        ]

    return {
        "add, new key": (none, lambda store, round: [store.add(key, TTL) for key in keys(round, "new")]),
        "add, key present": (
            fill("present"),
            lambda store, round: [store.add(key, TTL) for key in keys(round, "present")],
        ),
        "contains, yes": (
            fill("yes"),
            lambda store, round: [store.contains(key) for key in keys(round, "yes")],
        ),
        "contains, no": (none, lambda store, round: [store.contains(key) for key in keys(round, "no")]),
        "incr": (none, lambda store, round: [store.incr(f"tries {round}", TTL) for _ in range(number)]),
        "delete": (fill("gone"), lambda store, round: [store.delete(key) for key in keys(round, "gone")]),
        # The question of every request of a logged-in user: its view, with no write between.
        "watch contains, yes": (watched, ask_watch("revoked")),
        "watch contains, no": (watched, ask_watch("anybody")),
        # A user's logins: a map of up to 20 fields, each set at a login and at renewals.
        "set_field, maps of 20": (none, set_fields),
        "fields, 20 of 300 bytes": (
            logins,
            lambda store, round: [store.fields(f"logins:{round}") for _ in range(number)],
        ),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=2000, help="calls per operation and round")
    parser.add_argument("--redis", metavar="URL", help="a running Redis server (default: start one)")
    arguments = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="bench-store-")
    server = None
    try:
        stores = {"memory": MemoryStore(), "sqlite": SQLiteStore(os.path.join(directory, "store.db"))}
        redis_url = arguments.redis
        if redis_url is None and shutil.which("redis-server"):
            server = RedisServer(directory).start()
            redis_url = server.url
        if redis_url is not None:
            stores["redis"] = RedisStore(redis_url, f"bench-{uuid.uuid4().hex}:")
        else:
            print(f"Redis left out: {MISSING}")
        timings = {(name, backend): [] for name in operations(1) for backend in stores}
        for round in range(arguments.rounds):
            for name, (prepare, run) in operations(arguments.number).items():
                for backend, store in stores.items():
                    prepare(store, round)
                    start = time.perf_counter()
                    run(store, round)
                    timings[name, backend].append((time.perf_counter() - start) / arguments.number)
        report(timings, list(stores), arguments)
        for store in stores.values():
            store.close()
        if redis_url is not None:
            redis_watch(redis_url, arguments)
            redis_memory(redis_url)
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(directory, ignore_errors=True)


def report(timings, backends, arguments):
    print(
        f"microseconds per call, median of {arguments.rounds} rounds of {arguments.number} calls, "
        f"one thread; Python {sys.version.split()[0]}"
    )
    names = list(dict.fromkeys(name for name, _ in timings))
    width = max(map(len, names))
    print(f"{'operation':<{width}}" + "".join(f"{backend:>10}" for backend in backends))
    for name in names:
        cells = "".join(f"{statistics.median(timings[name, backend]) * 1e6:10.1f}" for backend in backends)
        print(f"{name:<{width}}{cells}")


def redis_watch(url, arguments):
    """The watch's question beside a dictionary's and a round trip's, and the delay until
    another process sees a watched add."""
    prefix = f"bench-{uuid.uuid4().hex}:"
    number = arguments.number * 50
    with RedisStore(url, prefix) as store:
        watch = store.watch("revoked:")
        for n in range(1000):
            store.add(f"revoked:{n}", TTL, watched=TTL)
        watch.contains("0")
        plain = {str(n): time.time() + TTL for n in range(1000)}

        def best(statement, number, repeat=arguments.rounds):
            return min(timeit.repeat(statement, number=number, repeat=repeat)) / number * 1e6

        rows = {
            "watch contains, yes": best(lambda: watch.contains("500"), number),
            "watch contains, no": best(lambda: watch.contains("missing"), number),
            "dict lookup and time.time()": best(lambda: plain.get("500", 0) > time.time(), number),
            "contains (EXISTS round trip)": best(lambda: store.contains("revoked:500"), arguments.number, 3),
            "add, watched (one pipeline)": best(
                lambda: store.add(f"revoked:{uuid.uuid4().hex}", TTL, watched=TTL), arguments.number, 3
            ),
        }
    print(
        f"\nRedis watch, microseconds per call (best of {arguments.rounds} rounds of {number} for contains)"
    )
    for name, value in rows.items():
        print(f"{name:<32}{value:10.2f}")

    context = multiprocessing.get_context("spawn")
    ready, seen = context.Event(), context.Queue()
    count = 200
    watcher = context.Process(target=watch_in_a_process, args=(url, prefix, count, ready, seen))
    watcher.start()
    try:
        ready.wait(timeout=30)
        with RedisStore(url, prefix) as store:
            delays = []
            for n in range(count):
                sent = time.time()
                store.add(f"revoked:seen {n}", TTL, watched=TTL)
                delays.append(seen.get(timeout=10) - sent)
    finally:
        watcher.join(timeout=30)
    delays.sort()
    print(
        f"a watched add seen by another process's watch: median {statistics.median(delays) * 1e3:.2f} ms, "
        f"99th percentile {delays[int(0.99 * count)] * 1e3:.2f} ms, most {delays[-1] * 1e3:.2f} ms ({count} adds)"
    )


def watch_in_a_process(url, prefix, count, ready, seen):
    with RedisStore(url, prefix) as store:
        watch = store.watch("revoked:")
        watch.contains("nobody")
        ready.set()
        for n in range(count):
            while not watch.contains(f"seen {n}"):
                time.sleep(0.0001)
            seen.put(time.time())


def redis_memory(url, count=20_000):
    """Bytes per key as the extension writes them (a prefix as long as the default, a login
    id of 22 characters): MEMORY USAGE of one key, and the growth of INFO's used_memory over
    `count` keys, which adds what the key costs in the server's tables (its expiry time
    among them). A logout's growth includes its member of the sorted set of watched keys."""
    import redis

    prefix = f"b{uuid.uuid4().hex[:8]}:"  # as long as vok_token:
    client = redis.Redis.from_url(url, socket_timeout=5)

    def used_memory():
        return client.info("memory")["used_memory"]

    rows = {}
    with RedisStore(url, prefix) as store:
        for kind, name, watched in [
            ("a login (begun:)", "begun:", 0),
            ("a logout (revoked:, watched)", "revoked:", TTL),
        ]:
            before = used_memory()
            for n in range(count):
                store.add(f"{name}{n:022d}", TTL, watched=watched)
            grown = (used_memory() - before) / count
            rows[kind] = (client.memory_usage(f"{prefix}{name}{0:022d}", samples=0), grown)
    for key in client.scan_iter(match=f"{prefix}*", count=1000):
        client.unlink(key)
    client.close()
    print(f"\nRedis memory, bytes per key ({count} keys each)")
    print(f"{'key':<40}{'MEMORY USAGE':>14}{'used_memory':>14}")
    for kind, (usage, grown) in rows.items():
        print(f"{kind:<40}{usage:>14}{grown:>14.0f}")


if __name__ == "__main__":
    main()
