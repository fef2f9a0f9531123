"""The demo in headless Chromium: login, a second application, refresh, a refused cross-site
POST, a refused forged menu link, logout everywhere; and the page of a user's logins.

Needs Debian's chromium and chromium-driver (.ci/run installs them); without them the test
skips. Each step leaves a screenshot in test-artifacts/browser/.
"""

import base64
import http.client
import http.cookies
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

import pytest

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.wait import WebDriverWait
from support.model import header_value

pytestmark = pytest.mark.browser

ARTIFACTS = pathlib.Path(__file__).resolve().parent.parent / "test-artifacts" / "browser"
ACCESS_LIFETIME = 3
LONG_LIFETIME = 67108864
CHROMIUM_CAP = 400 * 86400  # Chromium keeps no cookie longer than 400 days


def find_chromium():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not (chromium and driver):
        pytest.skip("Chromium and its driver are not installed (apt-get install chromium chromium-driver)")
    return chromium, driver


@pytest.fixture(scope="module")
def demo_url(tmp_path_factory):
    env = {key: value for key, value in os.environ.items() if not key.startswith("FLASK_")}
    env["FLASK_VOK_TOKEN_ACCESS_TOKEN_LIFETIME"] = str(ACCESS_LIFETIME)
    database = tmp_path_factory.mktemp("demo") / "demo.db"
    server = subprocess.Popen(
        [sys.executable, "-m", "vok_token.demo", "--port", "0", "--db", str(database)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    try:
        for line in server.stdout:
            if port := re.match(r"vok-token demo on [\d.]+:(\d+),", line):
                break
        else:
            pytest.fail("the demo did not start")
        yield (
            lambda site, path="/": (
                f"http://{site}{'' if site[0].isdigit() else '.vok.localhost'}:{port.group(1)}{path}"
            )
        )
    finally:
        server.terminate()
        server.wait(timeout=10)
        server.stdout.close()


@pytest.fixture(scope="module")
def browser():
    chromium, driver_path = find_chromium()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1200,800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    yield driver
    driver.quit()


class Steps:
    def __init__(self, driver):
        self.driver = driver
        self.number = 0
        ARTIFACTS.mkdir(parents=True, exist_ok=True)

    def screenshot(self, name):
        self.number += 1
        self.driver.save_screenshot(str(ARTIFACTS / f"{self.number:02}-{name}.png"))

    def click(self, by, value):
        """Clicks, and waits until the browser has loaded the page the click leads to.

        The old page is marked in its window object, which a new page does not inherit. While the
        browser is between pages, the driver may answer with any error (a stale element, a node
        that left the document, a destroyed context): those only mean "not yet".
        """
        self.driver.execute_script("window.vokLeftBehind = true")
        self.driver.find_element(by, value).click()
        WebDriverWait(self.driver, 10, ignored_exceptions=(WebDriverException,)).until(
            lambda driver: driver.execute_script(
                "return window.vokLeftBehind !== true && document.readyState === 'complete'"
            )
        )

    def page(self):
        return re.sub(r"\s+", " ", self.driver.find_element(By.TAG_NAME, "body").text)

    def jar(self):
        """The browser's whole cookie jar: {(name, domain): cookie}."""
        cookies = self.driver.execute_cdp_cmd("Storage.getCookies", {})["cookies"]
        return {(c["name"], c["domain"]): c for c in cookies}


def check_cookie(cookie, path, lifetime):
    assert cookie["path"] == path
    expected = time.time() + min(lifetime, CHROMIUM_CAP)
    assert abs(cookie["expires"] - expected) < 30, cookie


def root_header(jar):
    return json.loads(base64.b64decode(jar["vok_root_header_token", ".vok.localhost"]["value"]))


def root_menu_links(driver):
    return [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, "#root-menu a")]


def test_the_whole_cycle_in_chromium(browser, demo_url):
    steps = Steps(browser)
    browser.delete_all_cookies()

    browser.get(demo_url("portal"))
    assert browser.current_url.startswith(demo_url("portal", "/login"))
    assert steps.jar() == {}
    steps.screenshot("login-form")

    browser.find_element(By.ID, "user_id").send_keys("alice")
    browser.find_element(By.ID, "password").send_keys("wrong password")
    steps.click(By.ID, "login")
    assert "Wrong user name or password." in steps.page() and steps.jar() == {}
    steps.screenshot("wrong-password")

    browser.find_element(By.ID, "user_id").send_keys("alice")
    browser.find_element(By.ID, "password").send_keys("vok-demo")
    steps.click(By.ID, "login")
    assert browser.current_url == demo_url("portal")
    assert "user id alice" in steps.page() and "editor" in steps.page()
    steps.screenshot("portal-logged-in")
    jar = steps.jar()
    portal = "portal.vok.localhost"
    assert set(jar) == {
        ("vok_access_token", portal),
        ("vok_refresh_token", portal),
        ("vok_refresh_signal", portal),
        ("vok_app_header_token", portal),
        ("vok_root_header_token", ".vok.localhost"),  # Domain=vok.localhost: every site gets it
        ("vok_login", ".vok.localhost"),  # the current login, which every site reads too
    }
    check_cookie(jar["vok_access_token", portal], "/", ACCESS_LIFETIME)
    check_cookie(jar["vok_refresh_token", portal], "/auth/refresh", LONG_LIFETIME)
    check_cookie(jar["vok_refresh_signal", portal], "/", LONG_LIFETIME)
    check_cookie(jar["vok_app_header_token", portal], "/", LONG_LIFETIME)
    check_cookie(jar["vok_root_header_token", ".vok.localhost"], "/", LONG_LIFETIME)
    check_cookie(jar["vok_login", ".vok.localhost"], "/", LONG_LIFETIME)
    assert root_header(jar)["login"] is True
    assert all(cookie["sameSite"] == "Lax" for cookie in jar.values())
    assert {name for (name, _), cookie in jar.items() if cookie["httpOnly"]} == {
        "vok_access_token",
        "vok_refresh_token",
        "vok_refresh_signal",
        "vok_login",
    }

    # The root menu in the page header links the applications; App Two takes the login over.
    steps.click(By.LINK_TEXT, "app2")
    assert browser.current_url == demo_url("app2")
    assert "App Two" in steps.page() and "user id alice" in steps.page() and "site: app2" in steps.page()
    steps.screenshot("app2-shared-login")
    jar = steps.jar()
    app2 = "app2.vok.localhost"
    assert {("vok_access_token", app2), ("vok_refresh_token", app2), ("vok_app_header_token", app2)} <= set(
        jar
    )
    check_cookie(jar["vok_refresh_token", app2], "/auth/refresh", LONG_LIFETIME)
    assert ("vok_demo_handoff", app2) not in jar  # the handoff's state, spent
    old_access = jar["vok_access_token", app2]["value"]

    time.sleep(ACCESS_LIFETIME + 1.5)
    assert ("vok_access_token", app2) not in steps.jar()  # the browser has let it go
    browser.refresh()
    assert browser.current_url == demo_url("app2")
    assert "issued after the login, from the refresh token" in steps.page()
    assert "user id alice" in steps.page()
    steps.screenshot("app2-refreshed")
    jar = steps.jar()
    assert jar["vok_access_token", app2]["value"] != old_access
    check_cookie(jar["vok_access_token", app2], "/", ACCESS_LIFETIME)

    # Another site's page (here the demo's address page on 127.0.0.1) posts a form to App Two's
    # logout: the browser marks it cross-site, and App Two refuses it.
    browser.get(demo_url("127.0.0.1"))
    browser.execute_script(
        "const form = document.createElement('form');"
        "form.method = 'post'; form.action = arguments[0];"
        "document.body.appendChild(form); form.submit();",
        demo_url("app2", "/logout"),
    )
    WebDriverWait(browser, 10).until(lambda driver: driver.current_url == demo_url("app2", "/logout"))
    assert "Cross-site request refused." in steps.page()
    steps.screenshot("cross-site-logout-refused")
    assert root_header(steps.jar())["login"] is True
    browser.get(demo_url("app2"))
    assert "user id alice" in steps.page()

    # A forged root header (a sibling site or a script can write it) with script and data links:
    # App One draws only the link that is a web address under the root domain.
    forged = {
        "login": True,
        "root_menu": {
            "evil": {"url": "javascript:alert(document.cookie)", "title": "evil"},
            "data": {"url": "data:text/html,<script>alert(1)</script>", "title": "data"},
            "app1": {"url": demo_url("app1").replace("http://", "https://"), "title": "app1"},
        },
        "root_search": None,
        "root_status": {},
    }
    value = header_value(forged)
    browser.execute_cdp_cmd(
        "Network.setCookie",
        {"name": "vok_root_header_token", "value": value, "domain": ".vok.localhost", "path": "/"},
    )
    browser.get(demo_url("app1"))  # App One asks the portal for the login, which refreshes first
    assert browser.current_url == demo_url("app1") and "user id alice" in steps.page()
    assert root_menu_links(browser) == [demo_url("app1")]
    assert not browser.find_elements(By.LINK_TEXT, "evil") and not browser.find_elements(By.LINK_TEXT, "data")
    steps.screenshot("app1-forged-menu-refused")

    steps.click(By.ID, "logout")
    assert "You have logged out." in steps.page()
    steps.screenshot("app1-logged-out")
    jar = steps.jar()
    assert root_header(jar)["login"] is False
    assert not [key for key in jar if key[1] == "app1.vok.localhost"]

    for site in ("app2", "portal"):
        browser.get(demo_url(site))
        steps.screenshot(f"{site}-after-logout")
        assert "user id" not in steps.page() and "You have logged out." in steps.page()
    assert browser.current_url.startswith(demo_url("portal", "/login"))
    jar = steps.jar()
    assert list(jar) == [("vok_root_header_token", ".vok.localhost")]  # stale cookies taken away too
    assert root_header(jar)["login"] is False


class PlainClient:
    """A second browser, as a plain HTTP client on the demo's port: its own cookies, sent by
    name to every site (enough here: it only logs in at the portal and reloads its home page)."""

    def __init__(self, demo_url, agent):
        self.demo_url = demo_url
        self.agent = agent
        self.cookies = {}

    def request(self, method, path, body=None):
        url = urllib.parse.urlsplit(self.demo_url("portal", path))
        connection = http.client.HTTPConnection("127.0.0.1", url.port, timeout=10)
        headers = {"Host": url.netloc, "User-Agent": self.agent, "Accept": "text/html"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request(method, url.path, body=body, headers=headers)
            response = connection.getresponse()
            response.read()
        finally:
            connection.close()
        for header in response.headers.get_all("Set-Cookie") or []:
            for name, morsel in http.cookies.SimpleCookie(header).items():
                self.cookies[name] = morsel.value
        return response


def test_your_logins_in_chromium(browser, demo_url):
    """alice logs in in Chromium and in a second browser, sees both logins at the portal, and
    ends the other one from Chromium: that browser is logged out at its next request."""
    steps = Steps(browser)
    browser.delete_all_cookies()
    other = PlainClient(demo_url, "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0")
    assert other.request("POST", "/login", "user_id=alice&password=vok-demo").status == 303
    assert other.request("GET", "/").status == 200

    browser.get(demo_url("portal", "/login"))
    browser.find_element(By.ID, "user_id").send_keys("alice")
    browser.find_element(By.ID, "password").send_keys("vok-demo")
    steps.click(By.ID, "login")
    steps.click(By.ID, "your-logins")
    assert browser.current_url == demo_url("portal", "/logins")
    rows = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#logins tr.login")]
    (this,) = [row for row in rows if "this browser" in row]
    (other_row,) = [row for row in rows if row != this]
    assert "HeadlessChrome" in this and "Firefox" in other_row and "End this login" in other_row
    steps.screenshot("your-logins")

    steps.click(By.CSS_SELECTOR, "button.end-login")
    rows = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#logins tr.login")]
    assert len(rows) == 1 and "this browser" in rows[0]
    steps.screenshot("your-logins-other-ended")
    logged_out = other.request("GET", "/")
    assert logged_out.status == 303 and logged_out.getheader("Location").startswith("/login")
    browser.get(demo_url("portal"))
    assert "user id alice" in steps.page()
