"""The cost of one store operation, for the in-process, SQLite and Redis stores side by side.

Run by hand:  python bench/bench_store.py [--rounds 7] [--number 2000] [--redis URL]

Each round times `number` calls of each operation on each store, the stores taking turns; the
table gives the median over the rounds, in microseconds per call, from one thread. The
watch rows ask the view of ``store.watch("revoked:")``, which the SQLite store keeps in step
with one ``PRAGMA data_version`` a question; the others ask their store. The SQLite
store is a file in a temporary directory; the Redis store talks to a redis-server started on
a free loopback port (or to the server at --redis URL), so each Redis call is a round trip
through the loopback interface.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from redis_server import MISSING, RedisServer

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


if __name__ == "__main__":
    main()
