"""The benchmarks still run: each one's counted loops, once each, with no timing taken.

A benchmark is run by hand, so a change that breaks one (a request it builds that the
extension no longer admits) would otherwise go unseen until the next measurement.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
TESTS = pathlib.Path(__file__).resolve().parent
PEERS = ("flask_jwt_extended", "flask_login", "flask_session")


def run_bench(script, *arguments):
    # tests/ on the path: the benchmarks that compare stores start a redis-server of their own.
    path = os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "PYTHONWARNINGS": "error", "PYTHONPATH": path}
    result = subprocess.run(
        [sys.executable, str(BENCH / script), *arguments],
        capture_output=True,
        check=False,
        env=env,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


@pytest.mark.parametrize(
    ("script", "arguments"),
    [
        ("bench_flask.py", ["--number=1"]),
        ("bench_logins.py", ["--number=1"]),
        ("count_instructions.py", ["--calls=1"]),
    ],
)
def test_a_benchmarks_loops_run(script, arguments):
    assert "LOOP " in run_bench(script, "--inside", *arguments)


@pytest.fixture
def bench_peers():
    for module in PEERS:
        pytest.importorskip(module, reason="the peers are not installed: pip install -e .[bench]")
    sys.path.insert(0, str(BENCH))
    try:
        import bench_peers

        yield bench_peers
    finally:
        sys.path.remove(str(BENCH))


def test_the_peer_bench_checks_every_answer_and_counts_every_cell(bench_peers):
    """Every app answers every request it has as the bench expects (or the run fails), and
    each cell gets one counted loop: five requests for three apps, four for Flask-Login."""
    variants = ["memory", "sqlite"] + (["redis"] if shutil.which("redis-server") else [])
    stdout = run_bench("bench_peers.py", "--inside", "--number=1", f"--variants={','.join(variants)}")
    loops = [line.split("\t") for line in stdout.splitlines() if line.startswith("LOOP ")]
    assert len(loops) == 19 * len(variants)
    assert ["LOOP memory", "renew the access token", "Flask-Login"] not in loops


def test_the_peer_bench_breaks_the_extensions_requests_down(bench_peers):
    stdout = run_bench("bench_peers.py", "--inside", "--steps", "--number=1", "--variants=memory")
    loops = [line.split("\t")[1:] for line in stdout.splitlines() if line.startswith("LOOP ")]
    assert loops == [[request, app] for request in bench_peers.STEPS for app in ("bare", "this ext")]
    contender = bench_peers.Contender("this ext", bench_peers.extension_app("memory://"))
    assert bench_peers.counted_calls(contender, "GET, logged in") == {"parse_access_token": 1}


def test_the_peer_bench_prints_a_table_a_variant(bench_peers):
    stdout = run_bench("bench_peers.py", "--rounds=1", "--number=1", "--variants=memory")
    rows = [line for line in stdout.splitlines() if line.startswith("| ") and "---" not in line]
    assert [row.split(" | ")[0] for row in rows] == ["| request", *(f"| {r}" for r in bench_peers.REQUESTS)]
    renewal = rows[-1].strip("| ").split(" | ")
    assert renewal[4] == renewal[6] == "–"  # Flask-Login renews nothing


@pytest.mark.parametrize(
    ("request_name", "cookies", "wrong"),
    [
        ("login", {}, "cookies set"),  # the login's six cookies, where none were expected
        ("GET, logged in", {"GET, logged in": {"vok_login"}}, "cookies set"),
    ],
)
def test_the_peer_bench_refuses_an_answer_it_did_not_expect(bench_peers, request_name, cookies, wrong):
    app = bench_peers.extension_app("memory://")
    contender = bench_peers.Contender("this ext", app, cookies=cookies)
    with pytest.raises(AssertionError, match=wrong):
        contender.check(request_name)


def test_the_peer_bench_refuses_a_page_without_the_users_name(bench_peers):
    app = bench_peers.bare_app()
    app.view_functions["page"] = lambda: "Hello, nobody"
    contender = bench_peers.Contender("bare", app, renewal=("GET", "/page"))
    with pytest.raises(AssertionError, match="Hello, nobody"):
        contender.check("GET, logged in")
