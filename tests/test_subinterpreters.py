"""The module in subinterpreters (as mod_wsgi runs applications by default): a clear refusal.

Each case runs in a fresh process with a timeout, so a hang fails the test instead of the run.
"""

import subprocess
import sys
import textwrap

import pytest

START = """
import pathlib, sys
try:
    import _xxsubinterpreters as interpreters  # 3.11, 3.12

    def create():
        return interpreters.create(isolated=False)
except ImportError:
    import _interpreters as interpreters  # 3.13

    def create():
        return interpreters.create("legacy")

OUT = pathlib.Path(sys.argv[1])
TRY_IMPORT = f'''
try:
    import vok_token.token
    outcome = "imported"
except ImportError as error:
    outcome = "refused: " + str(error)
with open({str(OUT)!r}, "a") as out:
    out.write(outcome + "\\\\n")
'''


def in_subinterpreters(count, imports_each=1):
    ids = [create() for _ in range(count)]
    for iid in ids:
        for _ in range(imports_each):
            interpreters.run_string(iid, TRY_IMPORT)
    for iid in ids:
        interpreters.destroy(iid)


def main_interpreter_works():
    import flask
    from vok_token.token import FlaskToken

    FlaskToken.keys.append("k" * 64)
    with flask.Flask("main").test_request_context("/"):
        token = FlaskToken.generate_refresh_token("alice", {})
        assert FlaskToken.parse_refresh_token(token)[0] == "alice"
        assert FlaskToken.parse_token("a.b.c") == {}
        assert FlaskToken.parse_refresh_token("a.b.c") == ("", {})
"""

REFUSAL = (
    "refused: vok_token.token runs only in the main interpreter, not in a subinterpreter; run the "
    "application in the main interpreter (mod_wsgi: WSGIApplicationGroup %{GLOBAL})"
)


def run(scenario, tmp_path):
    out = tmp_path / "outcomes"
    out.touch()
    script = START + textwrap.dedent(scenario) + "\nprint('finished')\n"
    try:
        result = subprocess.run(
            [sys.executable, "-c", script, str(out)], capture_output=True, text=True, timeout=60, check=False
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "finished\n"
    return out.read_text().splitlines()


def test_a_subinterpreter_is_refused_before_the_main_interpreter_imports(tmp_path):
    outcomes = run(
        """
        in_subinterpreters(1)
        main_interpreter_works()
        in_subinterpreters(1)
        """,
        tmp_path,
    )
    assert outcomes == [REFUSAL, REFUSAL]


def test_repeated_imports_in_several_subinterpreters_are_refused(tmp_path):
    outcomes = run(
        """
        main_interpreter_works()
        in_subinterpreters(3, imports_each=2)
        main_interpreter_works()
        """,
        tmp_path,
    )
    assert outcomes == [REFUSAL] * 6
