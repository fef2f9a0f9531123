"""The demo portal and its two applications, driven through Werkzeug's test client.

The client's cookie jar keeps Domain and Path as a browser does, so login state moves between
the sites only the way it would in a browser. tests/test_browser.py runs the same cycle in
Chromium.
"""

import os
import re
import subprocess
import sys
from urllib.parse import urlsplit

import pytest
from conftest import KEY, OLD_KEY, header_json
from werkzeug.test import Client

from vok_token.demo import DemoSettings, create_demo
from vok_token.demo.sites import safe_next, signed_with

PORTAL = "http://portal.vok.localhost:8000"
APP1 = "http://app1.vok.localhost:8000"
APP2 = "http://app2.vok.localhost:8000"
HOSTS = {"portal": PORTAL, "app1": APP1, "app2": APP2}


class Browser:
    """A test client that follows redirects across the demo's hosts, as a browser does."""

    def __init__(self, demo):
        self.client = Client(demo)
        self.visited = []

    def request(self, method, url, **kwargs):
        for _ in range(10):
            parts = urlsplit(url)
            base = f"{parts.scheme}://{parts.netloc}"
            path = parts.path + (f"?{parts.query}" if parts.query else "")
            response = self.client.open(path, method=method, base_url=base, **kwargs)
            self.visited.append((method, url, response.status_code))
            if response.status_code not in (301, 302, 303, 307, 308):
                response.url = url
                return response
            location = response.headers["Location"]
            url = location if "://" in location else base + location
            method, kwargs = "GET", {}
        raise AssertionError(f"redirect loop: {self.visited[-10:]}")

    def get(self, url, **kwargs):
        return self.request("GET", url, **kwargs)

    def post(self, url, **kwargs):
        return self.request("POST", url, **kwargs)

    def login(self, user="alice", password="vok-demo"):
        return self.post(f"{PORTAL}/login", data={"user_id": user, "password": password})

    def cookie(self, name, site="portal", path="/"):
        domain = "vok.localhost" if name == "vok_root_header_token" else f"{site}.vok.localhost"
        return self.client.get_cookie(name, domain=domain, path=path)

    def expire_access_token(self, site):
        self.client.delete_cookie("vok_access_token", domain=f"{site}.vok.localhost")


def text(response):
    return re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", response.get_data(as_text=True)))


@pytest.fixture
def demo():
    return create_demo(DemoSettings(keys=[KEY, OLD_KEY], access_lifetime=60))


@pytest.fixture
def browser(demo):
    return Browser(demo)


def test_login_sets_tokens_and_both_header_cookies(browser):
    page = browser.login()
    assert page.url == f"{PORTAL}/" and "user id alice" in text(page)
    assert browser.cookie("vok_access_token").max_age == 60
    assert browser.cookie("vok_refresh_token", path="/auth/refresh") is not None
    assert browser.cookie("vok_refresh_signal") is not None
    root = browser.cookie("vok_root_header_token")
    assert root.domain == "vok.localhost"  # shared with every site under the root domain
    assert '"login": true' in header_json(root.value)
    assert '"app_name": "Portal"' in header_json(browser.cookie("vok_app_header_token").value)
    assert f'href="{APP1}"' in page.get_data(as_text=True)  # the root menu, linked under the root domain


@pytest.mark.parametrize(
    ("user", "password", "error"),
    [
        ("alice", "wrong password", "Wrong user name or password."),
        ("mallory", "vok-demo", "Wrong user name or password."),
        ("", "vok-demo", "Enter your user name and your password."),
        ("alice", "", "Enter your user name and your password."),
    ],
)
def test_a_failed_login_says_why_and_sets_nothing(browser, user, password, error):
    page = browser.login(user, password)
    assert page.status_code == 401 and error in text(page)
    assert browser.cookie("vok_access_token") is None and browser.cookie("vok_root_header_token") is None


def test_an_application_takes_the_login_over_from_the_portal(browser):
    browser.login()
    page = browser.get(f"{APP2}/")
    assert page.url == f"{APP2}/" and "user id alice" in text(page) and "site: app2" in text(page)
    assert ("GET", f"{PORTAL}/sso?app=app2", 302) in browser.visited
    assert browser.cookie("vok_access_token", site="app2") is not None
    assert '"app_name": "App Two"' in header_json(browser.cookie("vok_app_header_token", site="app2").value)


def test_a_user_without_the_right_gets_no_handoff(browser):
    browser.login("bob")
    page = browser.get(f"{APP2}/")
    assert page.status_code == 403 and "bob may not open App Two." in text(page)
    assert browser.cookie("vok_access_token", site="app2") is None


def test_a_handoff_link_works_once_and_only_for_its_application(browser):
    browser.login()
    response = browser.client.get("/sso?app=app1", base_url=PORTAL)
    link = response.headers["Location"]
    assert link.startswith(f"{APP1}/sso/callback?token=")
    wrong_site = browser.get(link.replace(APP1, APP2))
    assert wrong_site.status_code == 400
    assert browser.get(link).status_code == 200
    replay = browser.get(link)
    assert replay.status_code == 400 and "invalid, has expired or has been used" in text(replay)


def test_an_expired_access_token_is_renewed_through_the_refresh_path(browser):
    browser.login()
    browser.get(f"{APP1}/")
    old = browser.cookie("vok_access_token", site="app1").value
    browser.expire_access_token("app1")
    page = browser.get(f"{APP1}/")
    assert ("GET", f"{APP1}/auth/refresh?next=/", 302) in browser.visited
    assert page.url == f"{APP1}/?refreshed" and "a new one was issued from the refresh token" in text(page)
    assert "user id alice" in text(page)
    assert browser.cookie("vok_access_token", site="app1").value != old


def test_logout_anywhere_logs_out_everywhere(browser):
    browser.login()
    browser.get(f"{APP1}/")
    browser.get(f"{APP2}/")
    page = browser.post(f"{APP1}/logout")
    assert "You have logged out." in text(page)
    assert '"login": false' in header_json(browser.cookie("vok_root_header_token").value)
    assert browser.cookie("vok_access_token", site="app1") is None
    # The other sites still hold their own cookies, but read the shared logout first.
    assert browser.cookie("vok_access_token", site="app2") is not None
    page = browser.get(f"{APP2}/")
    assert "You have logged out." in text(page)
    assert browser.cookie("vok_access_token", site="app2") is None  # stale cookies taken away
    page = browser.get(f"{PORTAL}/")
    assert page.url.startswith(f"{PORTAL}/login") and browser.cookie("vok_access_token") is None
    assert browser.login().url == f"{PORTAL}/"  # and one can log in again


def test_a_new_key_signs_while_the_old_one_still_verifies(demo, browser):
    browser.login()
    browser.get(f"{APP1}/")
    first_key = demo.Token.keys[0]
    browser.post(f"{PORTAL}/keys/rotate")
    assert demo.Token.keys[1] == first_key and len(demo.Token.keys) == 3
    app1_token = browser.cookie("vok_access_token", site="app1").value
    assert signed_with(app1_token, first_key)
    assert "user id alice" in text(browser.get(f"{APP1}/"))  # made before the rotation, still read
    browser.get(f"{APP2}/")
    assert signed_with(browser.cookie("vok_access_token", site="app2").value, demo.Token.keys[0])
    browser.post(f"{PORTAL}/keys/rotate")
    assert len(demo.Token.keys) == 3  # the oldest key is dropped


def test_rotating_keys_needs_a_login(demo, browser):
    keys = list(demo.Token.keys)
    assert browser.post(f"{PORTAL}/keys/rotate").status_code == 401
    assert demo.Token.keys == keys


def test_a_confirmation_link_confirms_once_made_and_fails_when_forged(browser):
    browser.login()
    mail = browser.post(f"{PORTAL}/confirm/send")
    (link,) = re.findall(r'id="mail-link" href="([^"]+)"', mail.get_data(as_text=True))
    link = link.replace("&amp;", "&")
    assert "e-mail address alice@vok.example of alice is confirmed" in text(browser.get(link))
    assert "Your e-mail address is confirmed." in text(browser.get(f"{PORTAL}/"))
    forged = browser.get(link[:-4] + "AAAA")
    assert forged.status_code == 400 and "invalid or has expired" in text(forged)


def test_a_password_reset_link_sets_a_new_password_once(browser):
    mail = browser.post(f"{PORTAL}/reset", data={"user_id": "bob"})
    (link,) = re.findall(r'id="mail-link" href="([^"]+)"', mail.get_data(as_text=True))
    token = urlsplit(link).query.removeprefix("token=")
    form = browser.get(link)
    assert "New password for bob" in text(form)
    mismatch = browser.post(
        f"{PORTAL}/reset/confirm", data={"token": token, "password": "x" * 8, "repeat": "y" * 8}
    )
    assert mismatch.status_code == 400 and "Enter the same new password twice" in text(mismatch)
    new = "a new password"
    done = browser.post(f"{PORTAL}/reset/confirm", data={"token": token, "password": new, "repeat": new})
    assert "The password of bob is changed." in text(done)
    assert browser.login("bob", "vok-demo").status_code == 401
    assert browser.login("bob", new).url == f"{PORTAL}/"
    spent = browser.post(
        f"{PORTAL}/reset/confirm", data={"token": token, "password": "z" * 8, "repeat": "z" * 8}
    )
    assert spent.status_code == 400 and "has been used" in text(spent)
    unknown = browser.post(f"{PORTAL}/reset", data={"user_id": "mallory"})
    assert unknown.status_code == 400 and "Enter the user name of a demo user." in text(unknown)


def test_errors_show_a_message_and_no_traceback(demo, browser):
    def fail():
        raise RuntimeError("secret internals")

    demo.sites["portal"].add_url_rule("/fail", view_func=fail)
    page = browser.get(f"{PORTAL}/fail")
    assert page.status_code == 500 and "Something went wrong" in text(page)
    assert "secret internals" not in text(page) and "Traceback" not in text(page)
    assert browser.get(f"{APP1}/no-such-page").status_code == 404
    assert browser.get(f"{APP1}/sso/callback?token=garbage").status_code == 400


def test_an_unknown_host_lists_the_sites(browser):
    page = browser.get("http://vok.localhost:8000/")
    assert page.status_code == 404 and f'href="{APP1}/"' in page.get_data(as_text=True)


def test_the_proxy_sets_the_forwarded_host_itself(browser):
    # A client's own X-Forwarded-Host must not choose the root domain of the cookies.
    response = browser.client.post(
        "/login",
        base_url=PORTAL,
        data={"user_id": "alice", "password": "vok-demo"},
        headers={"X-Forwarded-Host": "www.evil.example"},
    )
    (root,) = [h for h in response.headers.getlist("Set-Cookie") if h.startswith("vok_root_header_token=")]
    assert "Domain=vok.localhost" in root


@pytest.mark.parametrize(
    ("given", "expected"),
    [
        (None, "/"),
        ("", "/"),
        ("/a?b=1", "/a?b=1"),
        ("//evil.example/", "/"),
        ("https://evil.example/", "/"),
        ("/\\evil.example", "/"),
    ],
)
def test_next_never_leaves_the_site(given, expected):
    assert safe_next(given) == expected


@pytest.mark.parametrize(
    ("environ", "error"),
    [
        ({"VOK_TOKEN_DEMO_KEYS": "short"}, "at least 64 bytes"),
        ({"VOK_TOKEN_DEMO_ACCESS_LIFETIME": "0"}, "at least one second"),
    ],
)
def test_bad_settings_are_refused_with_a_reason(environ, error):
    with pytest.raises(ValueError, match=error):
        DemoSettings.from_environment(environ)


def test_settings_from_the_environment():
    settings = DemoSettings.from_environment(
        {"VOK_TOKEN_DEMO_KEYS": f"{KEY} {OLD_KEY}", "VOK_TOKEN_DEMO_ACCESS_LIFETIME": "5"}
    )
    assert settings.keys == [KEY, OLD_KEY] and settings.access_lifetime == 5
    assert len(DemoSettings().keys[0]) == 64


def test_the_command_refuses_a_short_key_without_a_traceback():
    result = subprocess.run(
        [sys.executable, "-m", "vok_token.demo", "--port", "0"],
        env={**os.environ, "VOK_TOKEN_DEMO_KEYS": "short"},
        capture_output=True,
        check=False,
        text=True,
        timeout=60,
    )
    assert (
        result.returncode == 2 and "at least 64 bytes" in result.stderr and "Traceback" not in result.stderr
    )
