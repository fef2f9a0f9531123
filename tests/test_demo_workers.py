"""The demo under gunicorn: two worker processes on a free loopback port, one database file.

Every request goes on a new connection, so the requests spread over the workers; gunicorn's
access log names the worker that served each, and the test checks that both did. What must
hold across the workers: a handoff link works once, the login limit counts every attempt, a
rotated key ring reaches both, mail leaves from the worker's mail thread into the shared
outbox, and after a logout a copied refresh token is refused by each. Every loop is bounded.
"""

import http.client
import re
import time
import urllib.request
from http.cookiejar import CookieJar
from urllib.parse import urlencode, urlsplit

import pytest

pytest.importorskip("gunicorn", reason="the demo is served with gunicorn: pip install gunicorn")

from support.load_client import CookieResponse, Server

pytestmark = pytest.mark.load

DOMAIN = "vok.localhost"
ALICE = '<td id="user-id">alice</td>'  # a page served to alice, logged in
TRIES = 6  # requests that must all get the same answer, whichever worker serves them


class Browser:
    """A cookie jar that sends each request on a new connection to the server's port."""

    def __init__(self, port):
        self.port = port
        self.jar = CookieJar()

    def send(self, method, site, target, form=None):
        url = f"http://{site}.{DOMAIN}:{self.port}{target}"
        request = urllib.request.Request(url, method=method)
        self.jar.add_cookie_header(request)
        headers = {"Host": f"{site}.{DOMAIN}:{self.port}", "Connection": "close", "Accept": "text/html"}
        if request.has_header("Cookie"):
            headers["Cookie"] = request.get_header("Cookie")
        body = None
        if method == "POST":
            headers.update(
                {"Sec-Fetch-Site": "same-origin", "Content-Type": "application/x-www-form-urlencoded"}
            )
            body = urlencode(form or {}).encode()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read().decode()
        finally:
            connection.close()
        self.jar.extract_cookies(CookieResponse(response.msg), request)
        return response.status, response.msg, data

    def follow(self, location):
        parts = urlsplit(location)
        return self.send("GET", parts.hostname.split(".")[0], f"{parts.path}?{parts.query}")

    def cookie(self, name, domain=DOMAIN):
        return next((c.value for c in self.jar if c.name == name and c.domain.lstrip(".") == domain), None)

    def login(self, user="alice", password="vok-demo"):
        return self.send("POST", "portal", "/login", {"user_id": user, "password": password})[0]


def copied_refresh(port, refresh, login_id):
    """App One's refresh view for a copied refresh token and marker: the cookies it sets."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request(
            "GET",
            "/auth/refresh?next=/",
            headers={
                "Host": f"app1.{DOMAIN}:{port}",
                "Cookie": f"vok_refresh_token={refresh}; vok_login={login_id}",
                "Connection": "close",
            },
        )
        response = connection.getresponse()
        response.read()
    finally:
        connection.close()
    return " ".join(response.msg.get_all("Set-Cookie") or [])


def copied_access(port, access, login_id):
    """App One's home page for a copied access token and marker: its status."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = {
            "Host": f"app1.{DOMAIN}:{port}",
            "Cookie": f"vok_access_token={access}; vok_login={login_id}",
            "Connection": "close",
        }
        connection.request("GET", "/", headers=headers)
        response = connection.getresponse()
        page = response.read().decode()
    finally:
        connection.close()
    return response.status, page


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    work = tmp_path_factory.mktemp("demo-workers")
    log = work / "access.log"
    env = {
        "FLASK_DEMO_DB": str(work / "demo.db"),
        "FLASK_VOK_TOKEN_ACCESS_TOKEN_LIFETIME": "60",
        # Login windows follow the clock: in windows of a year, the guesses below share one.
        "FLASK_DEMO_LOGIN_WINDOW": str(365 * 24 * 3600),
    }
    with Server(
        None,
        None,
        60,
        workers=2,
        threads=2,
        log=str(work / "gunicorn.log"),
        app="vok_token.demo:create_demo()",
        env=env,
        ready_path="/",
        access_log=str(log),
    ) as running:
        running.access_log_path = log
        yield running


def test_the_demo_under_gunicorn_with_two_workers(server):
    browser = Browser(server.port)
    assert browser.login() == 303
    # The handoff to App One, and its link replayed at whichever worker: refused each time.
    status, message, _ = browser.send("GET", "app1", "/")
    assert status == 303 and "/sso?" in message["Location"]
    status, message, _ = browser.follow(message["Location"])
    link = message["Location"]
    assert status == 303 and "/sso/callback?token=" in link
    assert browser.follow(link)[0] == 303
    assert [browser.follow(link)[0] for _ in range(TRIES)] == [400] * TRIES
    assert ALICE in browser.send("GET", "app1", "/")[2]

    # A new key at the portal: both workers take the new ring, the login goes on everywhere.
    assert browser.send("POST", "portal", "/keys/rotate")[0] == 303
    assert all(ALICE in browser.send("GET", "portal", "/")[2] for _ in range(TRIES))

    # A reset link, written by a worker's mail thread, lands in the shared outbox.
    assert browser.send("POST", "portal", "/reset", {"user_id": "alice"})[0] == 200
    for _ in range(100):
        if "choose a new password" in browser.send("GET", "portal", "/outbox")[2]:
            break
        time.sleep(0.1)
    else:
        pytest.fail("the reset mail never reached the outbox")

    # Copies of App One's tokens and the marker: they open App One before the logout, and
    # every worker refuses them at their next request after it (the logout is at App Two).
    refresh = browser.cookie("vok_refresh_token", f"app1.{DOMAIN}")
    access = browser.cookie("vok_access_token", f"app1.{DOMAIN}")
    login_id = browser.cookie("vok_login")
    assert "vok_access_token=ey" in copied_refresh(server.port, refresh, login_id)
    assert all(ALICE in copied_access(server.port, access, login_id)[1] for _ in range(TRIES))
    assert browser.send("POST", "app2", "/logout")[0] == 303
    for _ in range(TRIES):
        cookies = copied_refresh(server.port, refresh, login_id)
        assert "vok_access_token=ey" not in cookies and "vok_refresh_token=dummy" in cookies
        status, page = copied_access(server.port, access, login_id)
        assert status == 401 and ALICE not in page, page

    # The login limit counts the attempts of both workers together.
    guesser = Browser(server.port)
    statuses = [guesser.login("bob", "guess") for _ in range(7)]
    assert statuses == [401] * 5 + [429] * 2

    served_by = set(re.findall(r"^<(\d+)> ", server.access_log_path.read_text(), re.MULTILINE))
    assert len(served_by) == 2, served_by
