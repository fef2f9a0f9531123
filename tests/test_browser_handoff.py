"""Login CSRF by cookie tossing, in headless Chromium: a page on a sibling host under the root
domain tosses bob's handoff state and login id into alice's browser, as cookies on the
callback's path, and links her to bob's unused handoff link.

The tossed cookies are the root domain's with a path longer than App One's own state cookie,
so Chromium sends them first: which cookie a browser sends first is the point, and only a
browser shows it. Needs chromium and chromium-driver, as tests/test_browser.py does; without
them the test skips.
"""

import http.client
import http.cookies
import http.server
import threading
from urllib.parse import urlencode, urlsplit

import pytest

pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
import test_browser
from selenium.webdriver.common.by import By
from test_browser import Steps

# The demo served on a loopback port, and Chromium: the fixtures of tests/test_browser.py.
demo_url, browser = test_browser.demo_url, test_browser.browser

pytestmark = pytest.mark.browser

#: The sibling host's page: its script sets the cookies its query names for the whole root
#: domain, on the path of App One's callback, and links to the address in its query.
TOSSING_PAGE = b"""<!doctype html><title>evil</title>
<a id="go">a link</a>
<script>
const query = new URLSearchParams(location.search);
for (const name of ["vok_demo_handoff", "vok_login"]) {
  document.cookie = `${name}=${query.get(name)}; domain=vok.localhost; path=/sso/callback`;
}
document.getElementById("go").href = query.get("link");
</script>
"""


class TossingPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(TOSSING_PAGE)))
        self.end_headers()
        self.wfile.write(TOSSING_PAGE)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def evil_url():
    """The sibling host's page, served on a loopback port as evil.vok.localhost."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TossingPage)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield lambda **query: f"http://evil.vok.localhost:{server.server_address[1]}/?{urlencode(query)}"
    server.shutdown()
    thread.join(timeout=10)
    server.server_close()


def send(port, method, site, target, cookies=None, form=None):
    """One request to the demo's site on a new connection: the response, its body read."""
    headers = {"Host": f"{site}.vok.localhost:{port}", "Connection": "close"}
    if cookies:
        headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
    if form is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, target, body=urlencode(form) if form else None, headers=headers)
        response = connection.getresponse()
        response.read()
    finally:
        connection.close()
    return response


def set_cookies(response):
    """{name: value} of the cookies a response sets."""
    jar = http.cookies.SimpleCookie()
    for header in response.msg.get_all("Set-Cookie") or []:
        jar.load(header)
    return {name: morsel.value for name, morsel in jar.items()}


def bobs_unused_link(port):
    """Bob logs in at the portal and starts the handoff to App One in a client of his own,
    which stops before the callback: his link, his state cookie and his login id."""
    login = send(port, "POST", "portal", "/login", form={"user_id": "bob", "password": "vok-demo"})
    portal_cookies = set_cookies(login)
    del portal_cookies["vok_refresh_token"]  # the refresh path's alone
    start = send(port, "GET", "app1", "/sso/start?next=/")
    state = set_cookies(start)["vok_demo_handoff"]
    to_portal = urlsplit(start.getheader("Location"))
    handoff = send(port, "GET", "portal", f"{to_portal.path}?{to_portal.query}", cookies=portal_cookies)
    assert handoff.status == 303
    return handoff.getheader("Location"), state, portal_cookies["vok_login"]


def test_a_sibling_host_cannot_log_alice_in_as_bob(browser, demo_url, evil_url):
    steps = Steps(browser)
    browser.delete_all_cookies()
    link, state, login_id = bobs_unused_link(urlsplit(demo_url("portal")).port)
    assert link.startswith(demo_url("app1", "/sso/callback?token="))

    # Alice opens App One and follows its link to the portal's login: App One's state waits.
    browser.get(demo_url("app1"))
    steps.click(By.LINK_TEXT, "Log in at the portal")
    assert browser.current_url.startswith(demo_url("portal", "/login"))
    assert ("vok_demo_handoff", "app1.vok.localhost") in steps.jar()

    # The sibling's page tosses bob's state and login id in, and links to bob's link.
    browser.get(evil_url(vok_demo_handoff=state, vok_login=login_id, link=link))
    tossed = {key: cookie for key, cookie in steps.jar().items() if cookie["path"] == "/sso/callback"}
    assert set(tossed) == {("vok_demo_handoff", ".vok.localhost"), ("vok_login", ".vok.localhost")}
    steps.screenshot("handoff-tossed-cookies")

    steps.click(By.ID, "go")
    assert browser.current_url == link
    assert "This login link is invalid, has expired or has been used." in steps.page()
    steps.screenshot("handoff-tossed-link-refused")
    assert ("vok_access_token", "app1.vok.localhost") not in steps.jar()
    browser.get(demo_url("app1"))
    assert "user id bob" not in steps.page()
