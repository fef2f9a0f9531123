"""The long load run: vok_token.flask with no store, SQLite and Redis, the same calls by hand,
and Flask-JWT-Extended, side by side; and the store's cost per refresh and per request.

Run by hand from the root of the checkout (in .venv, with ``pip install gunicorn
flask-jwt-extended``; ``PYTHONPATH=tests`` finds the load harness in tests/support; Redis is a
redis-server of the bench's own on a free loopback port, Debian's ``redis-server`` package):

    PYTHONPATH=tests python bench/bench_load.py     # 6 rounds of 30 s per stack, about 15 minutes
    PYTHONPATH=tests python bench/bench_load.py --rounds 1 --seconds 20 --browsers 24   # a quick look
    PYTHONPATH=tests python bench/bench_load.py --costs-only   # the store's cost per request, a minute

First, the store's cost: one process calls a vok_token.flask app through its WSGI entry, as a
server would, for a page with a valid access token (with and without
``VOK_TOKEN_CHECK_EVERY_REQUEST``, which asks the store on every request) and for a refresh
(which always asks it), with no store, the in-process store, SQLite and Redis; the variants
take turns request by request, in an order shuffled every turn, and the table gives the median time of each variant's
requests (``--cost-rounds`` times ``--cost-number`` of them). The row without the per-request
check asks no store: its differences show the noise.

Then the load: gunicorn servers (``--workers`` processes with ``--threads`` threads each,
gthread) serve the sites of tests/support/load_apps.py: ``ext`` on vok_token.flask, once for
each store of ``--stores`` (``none``: logouts not recorded; ``sqlite``: a file the workers
share; ``redis``), ``raw`` with the FlaskToken calls the extension makes written by hand, ``fje``
on Flask-JWT-Extended. In each round every server gets one segment of ``--seconds`` with
``--browsers`` browsers (in ``--processes`` client processes) running the flows of
tests/support/load_client.py; the order turns every round, so that what else the machine does
falls on all alike. In each segment the key ring file gets a new first key after a third of
the time and loses the old key a few seconds later (``--retire-after``), while some browsers
still hold tokens that only the old key verifies: those must be refused, and nobody else's.
With a store, every browser's refresh token copied before its logout must be refused after
it. Every answer is checked; the run fails if any segment has an error, a mismatch or a
failure.

Figures: requests per second (all requests of the segment over its wall time), the servers'
own CPU time per request (user and system time of the gunicorn master and workers, from
/proc, over the segment's requests: the figure that depends least on what else the machine
does), and the p50 and p99 latency of every request and of the authenticated page (GET /me). Ratios
are taken within a round, between segments that ran minutes apart at most, and the table
gives their medians. Load generator and servers share the machine, so the latencies
include waiting for a core.
"""

import argparse
import io
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import flask
from redis_server import MISSING, RedisServer
from support import load_client as lc
from vok_engine import Acl
from werkzeug.test import EnvironBuilder

from vok_token.flask import TokenManager, current_user, login_required
from vok_token.store import MemoryStore, RedisStore, SQLiteStore

STACK_NAMES = {
    "ext/none": "vok_token.flask, no store",
    "ext/sqlite": "vok_token.flask, SQLite",
    "ext/redis": "vok_token.flask, Redis",
    "raw": "FlaskToken by hand",
    "fje": "Flask-JWT-Extended",
}


# -- the store's cost per request -----------------------------------------------------------------

KEY = "bench-load-signing-key-" + "b" * 64
LOGIN_ID = "bench-login-id-0000001"
ACL = Acl([["mail/*", "read"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice"}


def cost_app(store, every_request):
    app = flask.Flask("bench_store_cost")
    app.config.update(
        VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=store, VOK_TOKEN_CHECK_EVERY_REQUEST=every_request
    )
    manager = TokenManager(app)
    manager.user_loader(lambda user_id, token_info: (ACL, PROFILE))

    @app.get("/private")
    @login_required
    def private():
        return current_user.id

    return app, manager.token_class


def cost_runner(app, token_class, cookie_kind):
    """A function serving one request: with a valid access token, or with the refresh token
    only (an implicit refresh); both of the login LOGIN_ID, which the marker names."""
    info = {"login_id": LOGIN_ID, "login_began": int(time.time())}
    with app.test_request_context():
        token = (
            token_class.generate_access_token("alice", ACL, PROFILE, info)
            if cookie_kind == "access"
            else token_class.generate_refresh_token("alice", info)
        )
    name = token_class.ACCESS_TOKEN_NAME if cookie_kind == "access" else token_class.REFRESH_TOKEN_NAME
    template = EnvironBuilder(
        "/private", headers={"Cookie": f"{name}={token}; vok_login={LOGIN_ID}"}
    ).get_environ()
    statuses = []

    def start_response(status, headers, exc_info=None):
        statuses.append(status)

    def run():
        environ = dict(template)
        environ["wsgi.input"] = io.BytesIO()
        for _ in app(environ, start_response):
            pass

    run()
    assert statuses[-1] == "200 OK", statuses[-1]
    return run


COST_SCENARIOS = {
    "request, per-request check off": ("access", False),
    "request, per-request check on": ("access", True),
    "refresh": ("refresh", False),
}


def store_costs(args, stores):
    """Microseconds per request for each scenario and store: the median of every single
    request's time. The variants take turns request by request, so that what else the machine
    does at any moment falls on all of them alike."""
    runs = {
        (scenario, name): cost_runner(*cost_app(store, every_request), kind)
        for scenario, (kind, every_request) in COST_SCENARIOS.items()
        for name, store in stores.items()
    }
    times = {key: [] for key in runs}
    clock = time.perf_counter
    order = list(runs.items())
    shuffle = random.Random(0).shuffle
    for _ in range(args.cost_rounds * args.cost_number):
        shuffle(order)  # no variant always first, or always after the same one
        for key, run in order:
            start = clock()
            run()
            times[key].append(clock() - start)
    medians = {key: statistics.median(values) * 1e6 for key, values in times.items()}
    names = list(stores)
    count = args.cost_rounds * args.cost_number
    print(f"\nCost per request, µs (median of {count} requests each, taking turns), one process:\n")
    print("| request | " + " | ".join(names) + " | " + " | ".join(f"{n} − none" for n in names[1:]) + " |")
    print("|---" * (2 * len(names)) + "|")
    for scenario in COST_SCENARIOS:
        row = [medians[scenario, name] for name in names]
        added = [value - row[0] for value in row[1:]]
        cells = [f"{value:.1f}" for value in row] + [f"{value:+.1f}" for value in added]
        print(f"| {scenario} | " + " | ".join(cells) + " |", flush=True)
    return {f"{scenario} / {name}": value for (scenario, name), value in medians.items()}


def segment(stack, server, keys_file, args, seed, revokes=False):
    first, second = lc.new_key(), lc.new_key()
    lc.write_ring(keys_file, [first])
    seconds = args.seconds
    cpu_before = server.cpu_seconds()
    stats, wall = lc.run_load(
        stack.partition("/")[0],  # ext/sqlite: the ext sites, with that store
        server.port,
        keys_file,
        browsers=args.browsers,
        requests=args.max_requests,
        seconds=seconds,
        lifetime=args.lifetime,
        processes=args.processes,
        # The old key goes soon after the new one comes, while browsers still hold its tokens:
        # their requests must be refused, everyone else's go on.
        rotate=[(seconds / 3, [second, first]), (seconds / 3 + args.retire_after, [second])],
        seed=seed,
        think=args.think,
        revokes=revokes,
    )
    cpu = server.cpu_seconds() - cpu_before
    every = [value for values in stats.latencies.values() for value in values]
    pages = stats.latencies.get("page", [])
    counts = stats.counts
    return {
        "stack": stack,
        "wall": wall,
        "counts": dict(counts),
        "samples": stats.samples,
        "rps": counts["requests"] / wall,
        # The servers' own CPU time per request: what the stack costs, whatever else ran.
        "cpu_ms": cpu / counts["requests"] * 1e3,
        "flows_per_s": counts["cycles"] / wall,
        "p50": lc.percentile(every, 0.50) * 1e3,
        "p99": lc.percentile(every, 0.99) * 1e3,
        "page_p50": lc.percentile(pages, 0.50) * 1e3,
        "page_p99": lc.percentile(pages, 0.99) * 1e3,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--browsers", type=int, default=48)
    parser.add_argument("--processes", type=int, default=2, help="client processes")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--lifetime", type=int, default=5, help="access token lifetime, seconds")
    parser.add_argument("--think", type=float, default=0.05, help="longest pause between pages, seconds")
    parser.add_argument(
        "--retire-after", type=float, default=3, help="seconds from the new key to the old one's removal"
    )
    parser.add_argument("--max-requests", type=int, default=1_000_000, help="per segment")
    parser.add_argument("--stacks", default="ext,raw,fje")
    parser.add_argument("--stores", default="none,sqlite,redis", help="the stores of the ext stack")
    parser.add_argument("--cost-rounds", type=int, default=7)
    parser.add_argument("--cost-number", type=int, default=2000)
    parser.add_argument("--costs-only", action="store_true", help="the store's cost per request only")
    parser.add_argument("--json", default="build/bench_load.json")
    args = parser.parse_args()
    stores = args.stores.split(",")
    stacks = [f"ext/{store}" for store in stores] if "ext" in args.stacks.split(",") else []
    stacks += [stack for stack in args.stacks.split(",") if stack != "ext"]
    work = tempfile.mkdtemp(prefix="vok-load-")
    redis_server = None
    if "redis" in stores:
        if shutil.which("redis-server") is None:
            sys.exit(MISSING)
        redis_server = RedisServer(work).start()
    urls = {"none": "none", "sqlite": f"sqlite:///{work}/store.db"}
    if redis_server is not None:
        urls["redis"] = redis_server.url
    cost_stores = {"none": None, "memory": MemoryStore(), "sqlite": SQLiteStore(f"{work}/cost.db")}
    if redis_server is not None:
        cost_stores["redis"] = RedisStore(redis_server.url, "bench-cost:")
    servers, results = {}, []
    try:
        costs = store_costs(args, cost_stores)
        if args.costs_only:
            return
        for stack in stacks:
            keys_file = os.path.join(work, f"keys-{stack.replace('/', '-')}")
            lc.write_ring(keys_file, [lc.new_key()])
            log = os.path.join(work, f"gunicorn-{stack.replace('/', '-')}.log")
            base, _, store = stack.partition("/")
            env = {"LOAD_STORE": urls[store]} if store else {}
            server = lc.Server(base, keys_file, args.lifetime, args.workers, args.threads, log, env=env)
            servers[stack] = (server.start(), keys_file, store not in ("", "none"))
        order = list(stacks)
        for round_number in range(args.rounds):
            for stack in order:
                server, keys_file, revokes = servers[stack]
                result = segment(stack, server, keys_file, args, round_number * 10, revokes)
                result["round"] = round_number
                results.append(result)
                c = result["counts"]
                print(
                    f"round {round_number} {stack}: {c.get('requests', 0)} requests in {result['wall']:.1f} s, "
                    f"{result['rps']:.0f}/s, server CPU {result['cpu_ms']:.2f} ms/request, p50 {result['p50']:.1f} ms, p99 {result['p99']:.1f} ms; "
                    f"errors {c.get('errors', 0)}, mismatches {c.get('mismatches', 0)}, "
                    f"failures {c.get('failures', 0)}, refused for a retired key {c.get('refused_retired_key', 0)}, "
                    f"copied refresh tokens refused {c.get('copied_refresh_refused', 0)}",
                    flush=True,
                )
                for sample in result["samples"][:5]:
                    print("   ", sample)
            order = order[1:] + order[:1]
    finally:
        for server, _, _ in servers.values():
            server.stop()
        for store in cost_stores.values():
            if store is not None:
                store.close()
        if redis_server is not None:
            redis_server.stop()
    report(results, stacks, args)
    os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
    with open(args.json, "w", encoding="utf-8") as file:
        json.dump({"arguments": vars(args), "costs_us": costs, "segments": results}, file, indent=1)
    bad = sum(r["counts"].get(name, 0) for r in results for name in ("errors", "mismatches", "failures"))
    sys.exit(1 if bad else 0)


def report(results, stacks, args):
    print(
        f"\n{args.rounds} rounds x {args.seconds:.0f} s per stack, {args.browsers} browsers in "
        f"{args.processes} processes, gunicorn {args.workers} workers x {args.threads} threads, "
        f"access tokens of {args.lifetime} s\n"
    )
    print(
        "| stack | requests | errors | mismatches | failures | copied refresh tokens refused | requests/s "
        "| server CPU ms/request | p50 ms | p99 ms | page p50 ms | page p99 ms |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for stack in stacks:
        mine = [r for r in results if r["stack"] == stack]
        total = {
            name: sum(r["counts"].get(name, 0) for r in mine)
            for name in ("requests", "errors", "mismatches", "failures", "copied_refresh_refused")
        }
        med = {
            key: statistics.median(r[key] for r in mine)
            for key in ("rps", "cpu_ms", "p50", "p99", "page_p50", "page_p99")
        }
        print(
            f"| {STACK_NAMES[stack]} | {total['requests']} | {total['errors']} | {total['mismatches']} | "
            f"{total['failures']} | {total['copied_refresh_refused']} | {med['rps']:.0f} | {med['cpu_ms']:.2f} | "
            f"{med['p50']:.1f} | {med['p99']:.1f} | "
            f"{med['page_p50']:.1f} | {med['page_p99']:.1f} |"
        )
    print()
    pairs = [(ext, other) for ext in stacks if ext.startswith("ext/") for other in ("raw", "fje")]
    pairs += [(ext, "ext/none") for ext in stacks if ext.startswith("ext/") and ext != "ext/none"]
    for a, b in pairs:
        if a not in stacks or b not in stacks:
            continue
        ratios = {key: [] for key in ("rps", "cpu_ms", "p50", "p99", "page_p50", "page_p99")}
        for round_number in range(args.rounds):
            x = next(r for r in results if r["stack"] == a and r["round"] == round_number)
            y = next(r for r in results if r["stack"] == b and r["round"] == round_number)
            for key, values in ratios.items():
                values.append(x[key] / y[key])
        med = {key: statistics.median(values) for key, values in ratios.items()}
        print(
            f"{STACK_NAMES[a]} / {STACK_NAMES[b]} (median of the rounds' ratios): requests/s {med['rps']:.2f}, "
            f"server CPU per request {med['cpu_ms']:.2f}, p50 {med['p50']:.2f}, p99 {med['p99']:.2f}, "
            f"page p50 {med['page_p50']:.2f}, page p99 {med['page_p99']:.2f}"
        )
    totals = {}
    for r in results:
        for name, value in r["counts"].items():
            totals[name] = totals.get(name, 0) + value
    print("\nall segments:", json.dumps(totals, sort_keys=True))


if __name__ == "__main__":
    main()
