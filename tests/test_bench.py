"""The benchmarks still run: each one's counted loops, once each, with no timing taken.

A benchmark is run by hand, so a change that breaks one (a request it builds that the
extension no longer admits) would otherwise go unseen until the next measurement.
"""

import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"


@pytest.mark.parametrize(
    ("script", "arguments"),
    [
        ("bench_flask.py", ["--number=1"]),
        ("bench_logins.py", ["--number=1"]),
        ("count_instructions.py", ["--calls=1"]),
    ],
)
def test_a_benchmarks_loops_run(script, arguments):
    # tests/ on the path: the benchmarks that compare stores start a redis-server of their own.
    path = os.pathsep.join(filter(None, [str(BENCH.parent / "tests"), os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "PYTHONWARNINGS": "error", "PYTHONPATH": path}
    result = subprocess.run(
        [sys.executable, str(BENCH / script), "--inside", *arguments],
        capture_output=True,
        check=False,
        env=env,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "LOOP " in result.stdout
