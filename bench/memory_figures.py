"""Memory figures, printed for a person to read (no pass or fail):

1. One million calls cycling through the scenarios of tests/support/driver.py (all 25 methods, error
   paths among them) in one request context: the interpreter's allocated blocks
   (sys.getallocatedblocks()) and the process's resident set (VmRSS) after a warm-up and at
   every tenth of the run.
2. What importing vok_token.token costs on top of flask, jwt and vok_engine, imported
   before it: the median over fresh interpreters of the time around the import statement,
   and of the module's own line in `python -X importtime`.

Run from the root of the checkout, with ``PYTHONPATH=tests`` for the driver:

    PYTHONPATH=tests python bench/memory_figures.py             # 1,000,000 calls, 30 interpreters
    PYTHONPATH=tests python bench/memory_figures.py 200000 10   # calls, interpreters
"""

import gc
import itertools
import re
import statistics
import subprocess
import sys
from importlib.metadata import version

import jwt
from support.driver import prepared, scenarios


def resident_kib():
    with open("/proc/self/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.MULTILINE).group(1))


def calls_figures(total):
    with prepared():
        ops = list(scenarios().values())
        for _ in range(20):  # warm-up: every operation, twenty times
            for op in ops:
                op()
        gc.collect()
        start_blocks, start_rss = sys.getallocatedblocks(), resident_kib()
        print(f"{len(ops)} operations, {total:,} calls after a warm-up of {20 * len(ops)}")
        print(f"{'calls':>10} {'blocks':>10} {'Δ blocks':>9} {'VmRSS KiB':>10} {'Δ KiB':>7}")
        print(f"{0:>10,} {start_blocks:>10,} {0:>9,} {start_rss:>10,} {0:>7,}")
        cycle = itertools.cycle(ops)
        step = max(total // 10, 1)
        done = 0
        while done < total:
            chunk = min(step, total - done)
            for op in itertools.islice(cycle, chunk):
                op()
            done += chunk
            gc.collect()
            blocks, rss = sys.getallocatedblocks(), resident_kib()
            print(f"{done:>10,} {blocks:>10,} {blocks - start_blocks:>9,} {rss:>10,} {rss - start_rss:>7,}")


IMPORT_TIMER = """
import time
import flask, jwt, vok_engine
start = time.perf_counter()
import vok_token.token
print(time.perf_counter() - start)
"""


def import_figures(runs):
    timed, own = [], []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", IMPORT_TIMER], check=True, capture_output=True, text=True)
        timed.append(float(out.stdout) * 1000)
        # -X importtime lines: "import time: self [us] | cumulative | imported package"
        trace = subprocess.run(
            [
                sys.executable,
                "-X",
                "importtime",
                "-c",
                "import flask, jwt, vok_engine; import vok_token.token",
            ],
            check=True,
            capture_output=True,
            text=True,
        ).stderr
        lines = {
            m.group(3).strip(): (int(m.group(1)), int(m.group(2)))
            for m in re.finditer(r"^import time:\s+(\d+) \|\s+(\d+) \|(.*)$", trace, re.MULTILINE)
        }
        own.append(lines["vok_token.token"][1] / 1000 + lines["vok_token"][0] / 1000)
    print(f"import vok_token.token after flask, jwt and vok_engine, {runs} fresh interpreters:")
    print(
        f"  perf_counter around the import: median {statistics.median(timed):.2f} ms "
        f"(min {min(timed):.2f}, max {max(timed):.2f})"
    )
    print(
        f"  -X importtime, vok_token + vok_token.token: median {statistics.median(own):.2f} ms "
        f"(min {min(own):.2f}, max {max(own):.2f})"
    )


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    print(f"Python {sys.version.split()[0]}, Flask {version('flask')}, PyJWT {jwt.__version__}")
    calls_figures(total)
    import_figures(runs)


if __name__ == "__main__":
    main()
