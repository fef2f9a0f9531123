"""Instructions per call of each operation and of its floor, counted by callgrind.

Run by hand:  python bench/count_instructions.py [--calls 200] [--only parse]

The same rows as bench_floor.py, but counted instead of timed: callgrind counts the
instructions executed, which does not depend on what else the machine is doing. Each
operation and its floor run as one exec() of a loop; callgrind collects only inside exec()
and writes one profile part per exec, so every part holds exactly one loop.
"""

import argparse

from callgrind import count_loops  # beside this script


def loops(rows, calls):
    for operation, _target, ours, floor, _other in rows:
        for variant, stmt in (("ours", ours), ("floor", floor)):
            yield operation, variant, f"resp = flask.Response()\nfor _ in range({calls}):\n    {stmt}\n"


def run_inside(args):
    """The measured process: builds the request context, then execs one loop per part."""
    import bench_floor  # beside this script, which the measured process runs too
    from flask import request

    app = bench_floor.make_app()
    ns, headers = bench_floor.namespace(app)
    rows = [row for row in bench_floor.ROWS if not args.only or args.only in row[0]]
    with app.test_request_context("/", base_url="http://internal/", headers=headers):
        request.cookies  # noqa: B018  parsed once, as in a view that has looked at its cookies
        for _operation, _variant, source in loops(rows, 3):  # warm every path up, uncounted
            exec(compile(source, "<warm-up>", "exec"), ns)  # noqa: S102
        print("MARK", flush=True)
        exec("pass", ns)  # noqa: S102  a part of its own that separates the warm-up from the counted loops
        for operation, variant, source in loops(rows, args.calls):
            print(f"LOOP {operation}\t{variant}", flush=True)
            exec(compile(source, "<loop>", "exec"), ns)  # noqa: S102


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--only", help="rows whose operation contains this text")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        run_inside(args)
        return
    arguments = [f"--calls={args.calls}", *([f"--only={args.only}"] if args.only else [])]
    per_call = {}
    for (operation, variant), count in count_loops(__file__, arguments):
        per_call.setdefault(operation, {})[variant] = count / args.calls
    print(f"{'operation':<30}{'floor instr':>13}{'ours instr':>13}{'extra':>9}{'ours/floor':>12}")
    for operation, counted in per_call.items():
        ours, floor = counted["ours"], counted["floor"]
        print(f"{operation:<30}{floor:>13,.0f}{ours:>13,.0f}{ours - floor:>9,.0f}{ours / floor:>12.3f}")


if __name__ == "__main__":
    main()
