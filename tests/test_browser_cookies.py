"""A cookie sandwich in headless Chromium: a page of a sibling host writes ``a="`` on the
logout's path and ``z="`` on "/" for the whole root domain, and the browser sends them around
the portal's own cookies. The logout holds all the same: a copied refresh token is refused.

The portal (tests/test_logins.py) and the sibling host are served by one Werkzeug server on
a free loopback port; Chromium resolves every ``*.localhost`` name to loopback. Needs Debian's
chromium and chromium-driver, as tests/test_browser.py; without them the test skips.
"""

import http.client
import threading

import flask
import pytest

pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.support.wait import WebDriverWait
from test_browser import Steps, browser  # noqa: F401 (the fixture)
from test_logins import MARKER, REFRESH, Sites
from werkzeug.http import parse_cookie
from werkzeug.serving import make_server

from vok_token.store import MemoryStore

pytestmark = pytest.mark.browser

ROOT_DOMAIN = "vok.localhost"
# The sibling host's page: two cookies for the whole root domain, one on the logout's path
# (sent first: the longer path) and one on "/" (sent last: the newest).
SANDWICH_PAGE = """<!doctype html><title>evil</title><script>
document.cookie = 'a="; domain=vok.localhost; path=/logout';
document.cookie = 'z="; domain=vok.localhost; path=/';
document.title = 'written';
</script>"""


class Served:
    """The portal and a sibling host behind one WSGI entry, on a loopback port; it keeps the
    Cookie header of each logout it answers."""

    def __init__(self):
        self.store = MemoryStore()
        self.sites = Sites(STORE=self.store, ROOT_DOMAIN=ROOT_DOMAIN)
        self.evil = flask.Flask("sibling_host")
        self.evil.add_url_rule("/", "page", lambda: SANDWICH_PAGE)
        self.logout_cookies = []
        self.server = make_server("127.0.0.1", 0, self, threaded=True)
        self.port = self.server.server_port

    def __call__(self, environ, start_response):
        if environ["HTTP_HOST"].startswith("evil."):
            return self.evil(environ, start_response)
        if environ["PATH_INFO"] == "/logout":
            self.logout_cookies.append(environ.get("HTTP_COOKIE", ""))
        return self.sites(environ, start_response)

    def url(self, site, path="/"):
        return f"http://{site}.{ROOT_DOMAIN}:{self.port}{path}"

    def get(self, site, path, cookie):
        """A request from outside the browser (a thief's), with the cookies given."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            headers = {"Host": f"{site}.{ROOT_DOMAIN}:{self.port}", "Cookie": cookie}
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()


@pytest.fixture
def served():
    served = Served()
    thread = threading.Thread(target=served.server.serve_forever, daemon=True)
    thread.start()
    yield served
    served.server.shutdown()
    thread.join(timeout=10)
    served.server.server_close()


def submit(steps, url, **fields):
    """Posts a form from the page shown, as its own form would, and waits until the browser
    has loaded the answer (as ``Steps.click`` does)."""
    steps.driver.execute_script("window.vokLeftBehind = true")
    steps.driver.execute_script(
        "const form = document.createElement('form');"
        "form.method = 'post'; form.action = arguments[0];"
        "for (const [name, value] of Object.entries(arguments[1])) {"
        "  const input = document.createElement('input');"
        "  input.name = name; input.value = value; form.appendChild(input);"
        "}"
        "document.body.appendChild(form); form.submit();",
        url,
        fields,
    )
    WebDriverWait(steps.driver, 10, ignored_exceptions=(WebDriverException,)).until(
        lambda driver: driver.execute_script(
            "return window.vokLeftBehind !== true && document.readyState === 'complete'"
        )
    )


def test_a_cookie_sandwich_from_a_sibling_page_hides_no_logout(browser, served):  # noqa: F811
    steps = Steps(browser)
    browser.delete_all_cookies()
    browser.set_page_load_timeout(10)
    browser.get(served.url("portal", "/public"))
    assert steps.page() == "anonymous"
    submit(steps, served.url("portal", "/login"), user="alice")
    assert steps.page() == "in"
    browser.get(served.url("portal", "/public"))
    assert steps.page() == "alice"
    jar = steps.jar()
    login_id = jar[MARKER, f".{ROOT_DOMAIN}"]["value"]
    copied = f"{REFRESH}={jar[REFRESH, f'portal.{ROOT_DOMAIN}']['value']}; {MARKER}={login_id}"
    assert served.get("portal", "/private", copied) == (200, "alice")  # the copy works, for now

    browser.get(served.url("evil"))
    assert browser.title == "written"
    assert {("a", f".{ROOT_DOMAIN}"), ("z", f".{ROOT_DOMAIN}")} <= set(steps.jar())

    browser.get(served.url("portal", "/public"))
    assert steps.page() == "alice"  # only z=" comes here: a=" goes to the logout alone
    submit(steps, served.url("portal", "/logout"))
    assert steps.page() == "out"

    # The browser sent the sandwich around its own cookies, which Werkzeug reads as one.
    (header,) = served.logout_cookies
    assert header.startswith('a="; ') and header.endswith('; z="') and f"{MARKER}={login_id}" in header
    assert list(parse_cookie(header)) == ["a"]
    assert served.store.contains(f"revoked:{login_id}")
    assert served.get("portal", "/private", copied)[0] == 401
