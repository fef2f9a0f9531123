"""Under load: gunicorn with several workers and threads, many browsers, keys rotating,
logouts recorded in an SQLite store that the workers share.

The sites are tests/support/load_apps.py on vok_token.flask (a portal and two applications of
one root domain), served by gunicorn on a free port of 127.0.0.1 and stopped by the test; the
browsers and their checks are tests/support/load_client.py. Every browser copies its refresh
token before each logout and sends it again after: every copy must be refused, whichever worker
serves it. The long run and the comparison with Flask-JWT-Extended are bench/bench_load.py,
run by hand. Nothing here asserts a timing.
"""

import http.client
import time

import pytest

pytest.importorskip("gunicorn", reason="the load test serves the sites with gunicorn: pip install gunicorn")

from support import load_client
from vok_engine import Acl

from vok_token.token import FlaskToken

pytestmark = pytest.mark.load

LIFETIME = 2  # seconds: every browser sees its access token run out and renewed
LOGIN_ID = "load-test-login-id-001"


@pytest.fixture
def ring(tmp_path):
    """The key ring file with one key, the key after it and the file's path."""
    path = str(tmp_path / "keys")
    old, new = load_client.new_key(), load_client.new_key()
    load_client.write_ring(path, [old])
    return path, old, new


def served_user(port, token, site="app1"):
    """The status of app1's page for an access token (of the login LOGIN_ID, which the marker
    names), on a new connection each time (so the requests spread over the worker processes)."""
    host = f"{site}.{load_client.DOMAIN}:{port}"
    cookie = f"vok_access_token={token}; vok_login={LOGIN_ID}"
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/me", headers={"Host": host, "Cookie": cookie})
        return connection.getresponse().status
    finally:
        connection.close()


def access_token(key):
    class Signer(FlaskToken):
        pass

    Signer.keys = [key]
    info = {"session": 1, "login_id": LOGIN_ID, "login_began": int(time.time())}
    return Signer.generate_access_token("user0001", Acl([]), {"user_name": "user0001"}, info)


def test_many_browsers_with_a_key_rotation_and_a_retired_key(ring, tmp_path):
    path, old, new = ring
    log = str(tmp_path / "gunicorn.log")
    store = {"LOAD_STORE": f"sqlite:///{tmp_path}/store.db"}
    with load_client.Server("ext", path, LIFETIME, workers=2, threads=4, log=log, env=store) as server:
        stats, _ = load_client.run_load(
            "ext",
            server.port,
            path,
            browsers=16,
            requests=1500,
            seconds=12,
            lifetime=LIFETIME,
            rotate=[(3, [new, old]), (5, [new])],
            think=0.1,
            revokes=True,
        )
        # The retirement reached every worker: the old key's tokens are refused everywhere,
        # the new key's accepted.
        statuses = {(served_user(server.port, access_token(key)), key == new) for key in (old, new) * 8}
    counts = stats.counts
    report = f"{dict(counts)}\n" + "\n".join(stats.samples)
    assert counts["errors"] == 0, report
    assert counts["mismatches"] == 0, report
    assert counts["failures"] == 0, report
    assert counts["stuck_browsers"] == 0, report
    # Every part of the flow ran, more than once.
    parts = ("logins", "cross_app_logins", "refreshes", "logouts_checked", "attacks_refused")
    for part in (*parts, "copied_refresh_refused"):
        assert counts[part] >= 2, (part, report)
    assert counts["requests"] >= 100, report
    assert counts["copied_refresh_served"] == 0, report
    assert statuses == {(401, False), (200, True)}


def test_the_checks_catch_a_rotation_that_never_reached_the_server(ring, tmp_path):
    """The browsers' checks follow the ring file; a server reading another file, that never
    changes, keeps accepting the retired key, and the checks must say so."""
    path, old, new = ring
    server_path = str(tmp_path / "server-keys")
    load_client.write_ring(server_path, [old])
    with load_client.Server("ext", server_path, LIFETIME, workers=2, threads=2) as server:
        stats, _ = load_client.run_load(
            "ext",
            server.port,
            path,
            browsers=8,
            requests=600,
            seconds=8,
            lifetime=LIFETIME,
            rotate=[(1, [new, old]), (2, [new])],
            think=0.1,
        )
    assert stats.counts["failures"] > 0, dict(stats.counts)
    assert any("logged in where the cookies say logged out" in sample for sample in stats.samples)
    assert stats.counts["errors"] == 0 and stats.counts["mismatches"] == 0, dict(stats.counts)
