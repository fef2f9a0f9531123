"""Memory figures, printed for a person to read (no pass or fail):

1. One million calls cycling through the operations of all 25 methods, error paths among
   them, in one request context: the interpreter's allocated blocks
   (sys.getallocatedblocks()) and the process's resident set (VmRSS) after a warm-up and at
   every tenth of the run.
2. What importing vok_token.token costs on top of flask, jwt and vok_engine, imported
   before it: the median over fresh interpreters of the time around the import statement,
   and of the module's own line in `python -X importtime`.

    python tools/memory_check.py                  # 1,000,000 calls, 30 interpreters
    python tools/memory_check.py 200000 10        # calls, interpreters
"""

import base64
import gc
import itertools
import json
import re
import statistics
import subprocess
import sys
from importlib.metadata import version

import flask
import jwt
import vok_engine

import vok_token.token as token_module
from vok_token.token import FlaskToken

KEY = "signing-key-0001-" + "k" * 64
OLD_KEY = "signing-key-0000-" + "o" * 64
ACL = vok_engine.Acl([["mail/*", "read"], ["user/*", "*"]])


def header(value):
    return base64.b64encode(json.dumps(value).encode()).decode()


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


def without_jwt():
    saved = token_module.jwt
    del token_module.jwt
    try:
        expect(NameError, FlaskToken.parse_token, "x.y.z")
    finally:
        token_module.jwt = saved


def with_empty_keys():
    saved = FlaskToken.keys
    FlaskToken.keys = []
    try:
        expect(IndexError, FlaskToken.generate_refresh_token, "u", {})
    finally:
        FlaskToken.keys = saved


class NotAnObjectRoot(FlaskToken):
    ROOT_HEADER_TOKEN_NAME = "list_root"


def operations():
    """Calls without arguments, covering every method; tokens are made once, up front."""
    access = FlaskToken.generate_access_token("u", ACL, {"p": 1}, {"i": 2})
    refresh = FlaskToken.generate_refresh_token("u", {"i": 1})
    signal = FlaskToken.generate_refresh_signal("u", {})
    confirm = FlaskToken.generate_confirm_token("u", {})
    login = FlaskToken.generate_login_token("u", "h", {})
    FlaskToken.keys = [OLD_KEY]
    rotated = FlaskToken.generate_refresh_token("u", {})
    FlaskToken.keys = [KEY, OLD_KEY]
    app_value = header({"app_name": "Mail"})
    return [
        lambda: FlaskToken.generate_access_token("u", ACL, {"p": 1}, {}),
        lambda: FlaskToken.generate_refresh_token("u", {"i": 1}),
        lambda: FlaskToken.generate_refresh_signal("u", {}),
        lambda: FlaskToken.generate_confirm_token("u", {}),
        lambda: FlaskToken.generate_login_token(user_id="u", hashed_passwd="h", token_info={}),
        lambda: FlaskToken.parse_token(access),
        lambda: FlaskToken.parse_token("x.y.z"),
        lambda: FlaskToken.parse_token("\ud800"),
        lambda: FlaskToken.parse_access_token(),
        lambda: FlaskToken.parse_access_token(refresh),
        lambda: FlaskToken.parse_refresh_token(rotated),
        lambda: FlaskToken.parse_refresh_signal(signal),
        lambda: FlaskToken.parse_confirm_token(confirm),
        lambda: FlaskToken.parse_login_token(login),
        lambda: FlaskToken.set_access_token(flask.Response(), "u", ACL, {}, {}),
        lambda: FlaskToken.set_refresh_token(flask.Response(), "u", {}),
        lambda: FlaskToken.remove_all_tokens(flask.Response()),
        lambda: FlaskToken.set_root_header_token(flask.Response(), {"apps": ["mail", "wiki"]}),
        lambda: FlaskToken.remove_root_header_token(flask.Response()),
        lambda: FlaskToken.active_root_header_token(flask.Response()),
        lambda: FlaskToken._set_root_header_token(flask.Response(), "e30="),
        lambda: FlaskToken.get_root_header_token(),
        lambda: FlaskToken.set_app_header_token(flask.Response(), "Mail", {"m": 1, "status": {"r": 1}}, {}),
        lambda: FlaskToken.remove_app_header_token(flask.Response()),
        lambda: FlaskToken.get_app_header_token(app_value),
        lambda: FlaskToken._parse_header_token("absent", "%%%"),
        lambda: FlaskToken.get_origin_fqdn(),
        lambda: FlaskToken.get_root_domain(),
        lambda: expect(AttributeError, NotAnObjectRoot.parse_refresh_token, refresh),
        lambda: expect(TypeError, NotAnObjectRoot.remove_root_header_token, flask.Response()),
        lambda: expect(TypeError, FlaskToken.parse_token, "a", "b"),
        lambda: expect(AttributeError, FlaskToken.parse_token, b"bytes"),
        without_jwt,
        with_empty_keys,
    ]


def resident_kib():
    with open("/proc/self/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.MULTILINE).group(1))


def calls_figures(total):
    FlaskToken.keys = [KEY, OLD_KEY]
    app = flask.Flask("memory_check")
    cookies = {
        "vok_root_header_token": header({"login": True, "root_menu": {}}),
        "list_root": header([1]),
        "vok_access_token": FlaskToken.generate_access_token("u", ACL, {}, {}),
    }
    headers = {
        "Cookie": "; ".join(f"{name}={value}" for name, value in cookies.items()),
        "X-Forwarded-Host": "app.example.org",
    }
    with app.test_request_context("/", headers=headers):
        ops = operations()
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
