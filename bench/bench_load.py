"""The long load run: vok_token.flask, the same calls by hand, and Flask-JWT-Extended, side by side.

Run by hand from the root of the checkout (in .venv, with ``pip install gunicorn
flask-jwt-extended``; ``PYTHONPATH=tests`` finds the load harness in tests/support):

    PYTHONPATH=tests python bench/bench_load.py     # 6 rounds of 30 s per stack, about 10 minutes
    PYTHONPATH=tests python bench/bench_load.py --rounds 1 --seconds 20 --browsers 24   # a quick look

Three gunicorn servers (``--workers`` processes with ``--threads`` threads each, gthread)
serve the sites of tests/support/load_apps.py: ``ext`` on vok_token.flask, ``raw`` with the
FlaskToken calls the extension makes written by hand, ``fje`` on Flask-JWT-Extended. In each
round every stack gets one segment of ``--seconds`` with ``--browsers`` browsers (in
``--processes`` client processes) running the flows of tests/support/load_client.py; the order of the
stacks turns every round, so that what else the machine does falls on all three alike. In
each segment the key ring file gets a new first key after a third of the time and loses the
old key a few seconds later (``--retire-after``), while some browsers still hold tokens that
only the old key verifies: those must be refused, and nobody else's. Every answer is
checked; the run fails if any segment has an error, a mismatch or a failure.

Figures: requests per second (all requests of the segment over its wall time), the servers'
own CPU time per request (user and system time of the gunicorn master and workers, from
/proc, over the segment's requests: the figure that depends least on what else the machine
does), and the p50 and p99 latency of every request and of the authenticated page (GET /me). Ratios
are taken within a round, between segments that ran minutes apart at most, and the table
gives their medians. Load generator and servers share the machine, so the latencies
include waiting for a core.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

from support import load_client as lc

STACK_NAMES = {"ext": "vok_token.flask", "raw": "FlaskToken by hand", "fje": "Flask-JWT-Extended"}


def segment(stack, server, keys_file, args, seed):
    first, second = lc.new_key(), lc.new_key()
    lc.write_ring(keys_file, [first])
    seconds = args.seconds
    cpu_before = server.cpu_seconds()
    stats, wall = lc.run_load(
        stack,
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
    parser.add_argument("--json", default="build/bench_load.json")
    args = parser.parse_args()
    stacks = args.stacks.split(",")
    work = tempfile.mkdtemp(prefix="vok-load-")
    servers, results = {}, []
    try:
        for stack in stacks:
            keys_file = os.path.join(work, f"keys-{stack}")
            lc.write_ring(keys_file, [lc.new_key()])
            log = os.path.join(work, f"gunicorn-{stack}.log")
            servers[stack] = (
                lc.Server(stack, keys_file, args.lifetime, args.workers, args.threads, log).start(),
                keys_file,
            )
        order = list(stacks)
        for round_number in range(args.rounds):
            for stack in order:
                server, keys_file = servers[stack]
                result = segment(stack, server, keys_file, args, seed=round_number * 10)
                result["round"] = round_number
                results.append(result)
                c = result["counts"]
                print(
                    f"round {round_number} {stack}: {c.get('requests', 0)} requests in {result['wall']:.1f} s, "
                    f"{result['rps']:.0f}/s, server CPU {result['cpu_ms']:.2f} ms/request, p50 {result['p50']:.1f} ms, p99 {result['p99']:.1f} ms; "
                    f"errors {c.get('errors', 0)}, mismatches {c.get('mismatches', 0)}, "
                    f"failures {c.get('failures', 0)}, refused for a retired key {c.get('refused_retired_key', 0)}",
                    flush=True,
                )
                for sample in result["samples"][:5]:
                    print("   ", sample)
            order = order[1:] + order[:1]
    finally:
        for server, _ in servers.values():
            server.stop()
    report(results, stacks, args)
    os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
    with open(args.json, "w", encoding="utf-8") as file:
        json.dump({"arguments": vars(args), "segments": results}, file, indent=1)
    bad = sum(r["counts"].get(name, 0) for r in results for name in ("errors", "mismatches", "failures"))
    sys.exit(1 if bad else 0)


def report(results, stacks, args):
    print(
        f"\n{args.rounds} rounds x {args.seconds:.0f} s per stack, {args.browsers} browsers in "
        f"{args.processes} processes, gunicorn {args.workers} workers x {args.threads} threads, "
        f"access tokens of {args.lifetime} s\n"
    )
    print(
        "| stack | requests | errors | mismatches | failures | requests/s | server CPU ms/request "
        "| p50 ms | p99 ms | page p50 ms | page p99 ms |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for stack in stacks:
        mine = [r for r in results if r["stack"] == stack]
        total = {
            name: sum(r["counts"].get(name, 0) for r in mine)
            for name in ("requests", "errors", "mismatches", "failures")
        }
        med = {
            key: statistics.median(r[key] for r in mine)
            for key in ("rps", "cpu_ms", "p50", "p99", "page_p50", "page_p99")
        }
        print(
            f"| {STACK_NAMES[stack]} | {total['requests']} | {total['errors']} | {total['mismatches']} | "
            f"{total['failures']} | {med['rps']:.0f} | {med['cpu_ms']:.2f} | {med['p50']:.1f} | {med['p99']:.1f} | "
            f"{med['page_p50']:.1f} | {med['page_p99']:.1f} |"
        )
    print()
    for a, b in (("ext", "fje"), ("ext", "raw")):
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
