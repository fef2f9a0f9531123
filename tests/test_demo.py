"""The demo portal and its two applications, driven through Werkzeug's test client.

The client's cookie jar keeps Domain and Path as a browser does, so login state moves between
the sites only the way it would in a browser. Every value that comes from outside (form
fields, `next`, cookies, Host, Fetch-Metadata headers) also gets a hostile case here, tried as
an attacker on loopback would. tests/test_browser.py runs the main cycle in Chromium.
"""

import base64
import contextlib
import hashlib
import http.client
import json
import logging
import math
import os
import queue
import re
import sqlite3
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import parse_qs, urlsplit

import pytest
import redis
from redis_server import RedisServer, closed_port_url
from support.helpers import claims, claims_text, header_json, sleeps
from support.model import KEY, OLD_KEY, header_value
from werkzeug.test import Client

import vok_token.demo.users
import vok_token.flask.throttle
import vok_token.store.sqlite
from vok_token.demo import create_demo
from vok_token.demo.__main__ import exposure_warning
from vok_token.demo.keyring import signed_with
from vok_token.flask import TokenConfigError
from vok_token.store import StoreError

PORTAL = "http://portal.vok.localhost:8000"
APP1 = "http://app1.vok.localhost:8000"
APP2 = "http://app2.vok.localhost:8000"
CROSS_SITE = [
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site"},  # a sibling under the root domain
    {"Origin": "http://evil.example"},  # a browser without Fetch Metadata
    {"Origin": "null"},
]

#: Values of ``next`` that would leave the site, or break a header, if taken as they are.
OFF_SITE = [
    "/\t/evil.example",
    "/\n/evil.example",
    "//evil.example/",
    "/\\evil.example",
    "https://evil.example/",
    "javascript:alert(1)",
    "/x\r\nSet-Cookie: a=b",
    "/" + "a" * 3000,
]


ROOT_DOMAIN_COOKIES = ("vok_root_header_token", "vok_login")


class Browser:
    """A test client that follows redirects across the demo's hosts, as a browser does."""

    def __init__(self, demo, address="127.0.0.1"):
        self.client = Client(demo)
        self.address = address
        self.visited = []

    def request(self, method, url, **kwargs):
        kwargs.setdefault("environ_base", {"REMOTE_ADDR": self.address})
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
            method, kwargs = "GET", {"environ_base": kwargs["environ_base"]}
        raise AssertionError(f"redirect loop: {self.visited[-10:]}")

    def get(self, url, **kwargs):
        return self.request("GET", url, **kwargs)

    def post(self, url, **kwargs):
        return self.request("POST", url, **kwargs)

    def login(self, user="alice", password="vok-demo", **kwargs):
        return self.post(f"{PORTAL}/login", data={"user_id": user, "password": password}, **kwargs)

    def cookie(self, name, site="portal", path="/"):
        domain = "vok.localhost" if name in ROOT_DOMAIN_COOKIES else f"{site}.vok.localhost"
        return self.client.get_cookie(name, domain=domain, path=path)

    def expire_access_token(self, site):
        self.client.delete_cookie("vok_access_token", domain=f"{site}.vok.localhost")

    def forge(self, name, value, site="portal"):
        """Sets a header cookie as another site under the root domain (or a script) could."""
        domain = "vok.localhost" if name == "vok_root_header_token" else f"{site}.vok.localhost"
        self.client.set_cookie(name, value, domain=domain, origin_only=name != "vok_root_header_token")


def text(response):
    return re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", response.get_data(as_text=True)))


def mail_links(demo, user_id):
    demo.mailer.flush()
    return [mail.link for mail in demo.outbox.for_user(user_id)]


@pytest.fixture(autouse=True)
def database(tmp_path, monkeypatch):
    """Each test's demos keep their data in a database file of the test's own."""
    path = tmp_path / "demo.db"
    monkeypatch.setenv("FLASK_DEMO_DB", str(path))
    return path


@pytest.fixture
def demo():
    demo = create_demo({"VOK_TOKEN_KEYS": [KEY, OLD_KEY], "VOK_TOKEN_ACCESS_TOKEN_LIFETIME": 60})
    yield demo
    demo.close()


@pytest.fixture
def browser(demo):
    return Browser(demo)


# -- the main cycle ------------------------------------------------------------------------------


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


def test_token_cookies_are_httponly_and_every_cookie_is_samesite(browser):
    browser.login()
    tokens = [
        browser.cookie("vok_access_token"),
        browser.cookie("vok_refresh_token", path="/auth/refresh"),
        browser.cookie("vok_refresh_signal"),
    ]
    headers = [browser.cookie("vok_root_header_token"), browser.cookie("vok_app_header_token")]
    assert all(cookie.http_only for cookie in tokens)
    assert not any(cookie.http_only for cookie in headers)  # page scripts may draw the header
    assert all(cookie.same_site == "Lax" for cookie in tokens + headers)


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
    page = browser.get(f"{APP2}/?x=1")
    (handoff,) = [url for _, url, status in browser.visited if url.startswith(f"{PORTAL}/sso?")]
    query = parse_qs(urlsplit(handoff).query)
    state = query["state_hash"][0]
    assert query["app"] == ["app2"] and query["next"] == ["/?x=1"] and len(state) == 43
    assert browser.cookie("vok_demo_handoff", site="app2", path="/sso") is None  # spent
    assert page.url == f"{APP2}/?x=1"  # back where the user was going
    assert "user id alice" in text(page) and "site: app2" in text(page)
    assert browser.cookie("vok_access_token", site="app2") is not None
    assert '"app_name": "App Two"' in header_json(browser.cookie("vok_app_header_token", site="app2").value)


def test_a_user_without_the_right_gets_no_handoff(browser):
    browser.login("bob")
    page = browser.get(f"{APP2}/")
    assert page.status_code == 403 and "bob may not open App Two." in text(page)
    assert browser.cookie("vok_access_token", site="app2") is None


def test_an_expired_access_token_is_renewed_through_the_refresh_path(browser):
    browser.login()
    browser.get(f"{APP1}/")
    browser.expire_access_token("app1")
    page = browser.get(f"{APP1}/")
    assert ("GET", f"{APP1}/auth/refresh?next=%2F", 307) in browser.visited
    assert page.url == f"{APP1}/" and "user id alice" in text(page)
    assert browser.cookie("vok_access_token", site="app1") is not None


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
    assert "You have logged out." in text(page)
    assert browser.login().url == f"{PORTAL}/"  # and one can log in again


def test_a_new_key_signs_while_the_old_one_still_verifies(demo, browser):
    browser.login()
    browser.get(f"{APP1}/")
    first_key = demo.keys[0]
    browser.post(f"{PORTAL}/keys/rotate")
    assert demo.keys[1] == first_key and len(demo.keys) == 3
    assert signed_with(browser.cookie("vok_access_token", site="app1").value, first_key)
    assert "user id alice" in text(browser.get(f"{APP1}/"))  # made before the rotation, still read
    browser.get(f"{APP2}/")  # the handoff is signed and read with the new key
    assert signed_with(browser.cookie("vok_access_token", site="app2").value, demo.keys[0])
    browser.post(f"{PORTAL}/keys/rotate")
    assert len(demo.keys) == 3  # the oldest key is dropped


def test_a_confirmation_link_goes_to_the_outbox_confirms_once_made_and_fails_when_forged(demo, browser):
    browser.login()
    outbox = browser.post(f"{PORTAL}/confirm/send")
    assert outbox.url == f"{PORTAL}/outbox" and "confirm your e-mail address" in text(outbox)
    (link,) = mail_links(demo, "alice")
    assert "e-mail address alice@vok.example of alice is confirmed" in text(browser.get(link))
    assert "Your e-mail address is confirmed." in text(browser.get(f"{PORTAL}/"))
    forged = browser.get(link[:-4] + "AAAA")
    assert forged.status_code == 400 and "invalid or has expired" in text(forged)


def test_a_password_reset_link_sets_a_new_password_once(demo, browser):
    browser.post(f"{PORTAL}/reset", data={"user_id": "bob"})
    (link,) = mail_links(demo, "bob")
    token = parse_qs(urlsplit(link).query)["token"][0]
    form = browser.get(link)
    assert "New password for bob" in text(form)
    mismatch = browser.post(
        f"{PORTAL}/reset/confirm", data={"token": token, "password": "x" * 8, "repeat": "y" * 8}
    )
    assert mismatch.status_code == 400 and "Enter the same new password twice" in text(mismatch)
    new = "a new password"
    done = browser.post(f"{PORTAL}/reset/confirm", data={"token": token, "password": new, "repeat": new})
    assert "The password of bob is changed" in text(done)
    assert browser.login("bob", "vok-demo").status_code == 401
    assert browser.login("bob", new).url == f"{PORTAL}/"
    spent = browser.post(
        f"{PORTAL}/reset/confirm", data={"token": token, "password": "z" * 8, "repeat": "z" * 8}
    )
    assert spent.status_code == 400 and "has been used" in text(spent)


# -- 1, 2, 3: password reset ---------------------------------------------------------------------


def test_a_reset_link_goes_where_mail_goes_never_to_the_requester(demo, browser, caplog):
    caplog.set_level(logging.INFO, logger="vok_token.demo.mail")
    page = browser.post(f"{PORTAL}/reset", data={"user_id": "alice"})  # no cookies at all
    (link,) = mail_links(demo, "alice")
    token = parse_qs(urlsplit(link).query)["token"][0]
    assert page.status_code == 200 and token not in page.get_data(as_text=True)
    assert "/reset/confirm" not in page.get_data(as_text=True)
    assert [r.getMessage() for r in caplog.records if r.name == "vok_token.demo.mail"] == [
        f"to alice <alice@vok.example>: choose a new password: {link}"
    ]
    # The outbox shows mail to the signed-in user only: not to bob, not to anyone logged out.
    assert browser.get(f"{PORTAL}/outbox").url.startswith(f"{PORTAL}/login")
    browser.login("bob")
    outbox = browser.get(f"{PORTAL}/outbox")
    assert "No mail for you yet." in text(outbox) and token not in outbox.get_data(as_text=True)
    alice = Browser(demo)
    alice.login("alice")
    assert token in alice.get(f"{PORTAL}/outbox").get_data(as_text=True)


@pytest.mark.parametrize(
    ("base_url", "headers"),
    [
        ("http://portal.vok.localhost:6666", {}),  # the requester's port
        (PORTAL, {"X-Forwarded-Host": "portal.vok.localhost:6666"}),
        (PORTAL, {"X-Forwarded-Host": "evil.example"}),
    ],
)
def test_mailed_links_name_the_sites_port_never_the_requesters(demo, base_url, headers):
    client = Client(demo)
    client.post("/reset", base_url=base_url, headers=headers, data={"user_id": "alice"})
    (link,) = mail_links(demo, "alice")
    assert link.startswith(f"{PORTAL}/reset/confirm?token=")


def test_a_reset_link_carries_no_password_hash(demo, browser):
    browser.post(f"{PORTAL}/reset", data={"user_id": "alice"})
    (link,) = mail_links(demo, "alice")
    claims = claims_text(parse_qs(urlsplit(link).query)["token"][0])  # readable without any key
    _scheme, salt, digest = demo.users.get("alice").password_hash.split("$")
    assert "scrypt" not in claims and salt not in claims and digest not in claims


def test_a_password_reset_ends_every_login(demo, browser):
    browser.login()
    browser.get(f"{APP1}/")
    handoff = handoff_link(browser, APP2)  # made before the reset, opened after it
    other = Browser(demo, "127.0.0.2")
    other.login()
    other.get(f"{APP1}/")
    other.post(f"{PORTAL}/reset", data={"user_id": "alice"})
    (link,) = mail_links(demo, "alice")
    new = {"token": link_token(link), "password": "a new password", "repeat": "a new password"}
    assert other.post(f"{PORTAL}/reset/confirm", data=new).status_code == 200
    assert demo.managers["portal"].logins("alice") == []

    # Every token of the ended logins is refused at its next request, at every site: an
    # access token still in its lifetime, a refresh token, a handoff link made before.
    assert "user id" not in text(other.get(f"{APP1}/"))
    assert other.get(f"{PORTAL}/").url.startswith(f"{PORTAL}/login")
    for site, base in (("portal", PORTAL), ("app1", APP1)):
        browser.expire_access_token(site)
        response = browser.client.get("/auth/refresh?next=/", base_url=base)
        assert response.status_code in (303, 401) and "vok_access_token=ey" not in str(response.headers)
        assert browser.cookie("vok_refresh_token", site=site, path="/auth/refresh") is None
    refused = browser.get(handoff)
    assert refused.status_code == 400 and browser.cookie("vok_access_token", site="app2") is None
    assert browser.login("alice", "a new password").url == f"{PORTAL}/"


# -- the user's logins ----------------------------------------------------------------------------

FIREFOX = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"
CHROME = (
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Mobile Safari/537.36"
)


def logged_in(demo, address, agent, user="alice"):
    """A browser of its own address and User-Agent, logged in at the portal."""
    browser = Browser(demo, address)
    assert browser.login(user, headers={"User-Agent": agent}).url == f"{PORTAL}/"
    return browser


def login_rows(page):
    """The rows of the logins page, as text."""
    return [
        text_of(row)
        for row in re.findall(r'<tr class="login">(.*?)</tr>', page.get_data(as_text=True), re.DOTALL)
    ]


def text_of(html):
    return re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", html)).strip()


def is_logged_in(browser, base):
    return "user id alice" in text(browser.get(f"{base}/"))


def test_the_logins_page_lists_each_browsers_login_and_marks_this_one(demo):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    phone = logged_in(demo, "10.0.7.2", CHROME)
    phone.get(f"{APP1}/")
    page = laptop.get(f"{PORTAL}/logins")
    assert page.status_code == 200
    rows = login_rows(page)
    (laptop_row,) = [row for row in rows if "10.0.7.1" in row]
    (phone_row,) = [row for row in rows if "10.0.7.2" in row]
    assert "this browser" in laptop_row and "Portal" in laptop_row and "Ubuntu" in laptop_row
    assert "this browser" not in phone_row and "Portal, App One" in phone_row and "Android" in phone_row
    assert page.get_data(as_text=True).count('class="end-login"') == 1  # only the other one
    assert laptop.get(f"{PORTAL}/").get_data(as_text=True).count('href="/logins"') == 1  # linked from home
    assert Browser(demo).get(f"{PORTAL}/logins").url.startswith(f"{PORTAL}/login?next=/logins")


def test_ending_another_login_logs_it_out_at_its_next_request_everywhere(demo):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    phone = logged_in(demo, "10.0.7.2", CHROME)
    assert is_logged_in(phone, APP1)
    ended = laptop.post(f"{PORTAL}/logins/end", data={"login_id": phone.cookie("vok_login").value})
    assert ended.url == f"{PORTAL}/logins" and len(login_rows(ended)) == 1
    # The phone's access token at App One is still in its lifetime: refused all the same.
    assert not is_logged_in(phone, APP1)
    assert phone.get(f"{PORTAL}/").url.startswith(f"{PORTAL}/login")
    assert is_logged_in(laptop, APP1) and is_logged_in(laptop, PORTAL)


def test_log_out_everywhere_else_keeps_this_browser(demo):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    others = [logged_in(demo, f"10.0.7.{n}", CHROME) for n in (2, 3)]
    for other in others:
        other.get(f"{APP1}/")
    page = laptop.post(f"{PORTAL}/logins/end-others")
    (row,) = login_rows(page)
    assert "this browser" in row and 'id="end-others"' not in page.get_data(as_text=True)
    assert all(not is_logged_in(other, APP1) for other in others)
    assert is_logged_in(laptop, PORTAL) and is_logged_in(laptop, APP1)


@pytest.mark.parametrize(
    "login_id", ["bob's", "", "A" * 22, "x" * 10_000, "../../logins", "\x00\r\nX-Injected: 1"]
)
def test_a_login_that_is_not_the_users_is_not_ended(demo, login_id):
    alice = logged_in(demo, "10.0.7.1", FIREFOX)
    bob = logged_in(demo, "10.0.7.5", CHROME, user="bob")
    if login_id == "bob's":
        login_id = bob.cookie("vok_login").value
    refused = alice.post(f"{PORTAL}/logins/end", data={"login_id": login_id})
    assert refused.status_code == 404 and "You have no such login" in text(refused)
    assert "X-Injected" not in refused.headers
    assert "user id bob" in text(bob.get(f"{PORTAL}/"))
    assert len(demo.managers["portal"].logins("bob")) == 1 and is_logged_in(alice, PORTAL)


@pytest.mark.parametrize("headers", CROSS_SITE)
def test_ending_logins_refuses_a_cross_site_post(demo, headers):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    phone = logged_in(demo, "10.0.7.2", CHROME)
    for path, form in (
        ("/logins/end", {"login_id": phone.cookie("vok_login").value}),
        ("/logins/end-others", {}),
    ):
        refused = laptop.client.post(path, base_url=PORTAL, data=form, headers=headers)
        assert refused.status_code == 403
    assert len(demo.managers["portal"].logins("alice")) == 2 and is_logged_in(phone, PORTAL)


@pytest.mark.parametrize(
    ("agent", "shown"),
    [
        ('<script>alert(1)</script>"><img src=x onerror=alert(2)>', "&lt;script&gt;alert(1)&lt;/script&gt;"),
        ("Mozilla/5.0 (" + "A" * 10_240 + ")", "AAAA"),
        ("Firefox/1\x00\x1b[31m\x7f\u202e<b>", "&lt;b&gt;"),
        ('" onmouseover=alert(1) x="', "&#34; onmouseover=alert(1) x=&#34;"),
    ],
)
def test_a_hostile_user_agent_shows_escaped_on_the_logins_page(demo, agent, shown):
    # The address comes from the server (or a proxy); it gets a hostile one too.
    logged_in(demo, "<img src=x onerror=alert(3)>", agent)
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    page = laptop.get(f"{PORTAL}/logins")
    html = page.get_data(as_text=True)
    assert page.status_code == 200 and len(login_rows(page)) == 2
    assert shown in html and "&lt;img src=x onerror=alert(3)&gt;" in html  # as text, in their cells
    assert "<script>" not in html and "<img" not in html and "<b>" not in html
    assert not re.search(r"<[^>]*onmouseover", html) and not re.search("[\x00\x1b\x7f\u202e]", html)
    assert len(html) < 20_000  # the label is short, whatever the browser sent


# -- the password change behind a fresh login --------------------------------------------------


def make_stale(demo, browser):
    """Puts the browser's portal access token back as it reads a day after the user gave the
    password: the same login, signed with the demo's key, its auth_time a day older."""
    cls = demo.managers["portal"].token_class
    with demo.sites["portal"].test_request_context():
        user_id, _acl, profile, info = cls.parse_access_token(browser.cookie("vok_access_token").value)
        info = {name: value for name, value in info.items() if name not in ("name", "exp", "iss")}
        info["auth_time"] -= 86400
        token = cls.generate_access_token(user_id, demo.users.get(user_id).acl, profile, info)
    browser.client.set_cookie("vok_access_token", token, domain="portal.vok.localhost")


def change(browser, old="vok-demo", new="a new password", repeat=None):
    form = {"old": old, "password": new, "repeat": new if repeat is None else repeat}
    return browser.post(f"{PORTAL}/password", data=form)


def test_a_password_change_asks_a_stale_login_for_the_password_then_ends_the_other_logins(demo):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    phone = logged_in(demo, "10.0.7.2", CHROME)
    assert is_logged_in(phone, APP1)
    login_id = laptop.cookie("vok_login").value
    make_stale(demo, laptop)
    asked = laptop.get(f"{PORTAL}/password")
    assert asked.url == f"{PORTAL}/reauth?next=/password" and 'id="reauth-form"' in asked.get_data(
        as_text=True
    )
    wrong = laptop.post(f"{PORTAL}/reauth", data={"password": "guess", "next": "/password"})
    assert wrong.status_code == 401 and "Wrong password." in text(wrong)
    assert laptop.get(f"{PORTAL}/password").url.startswith(f"{PORTAL}/reauth")  # still stale
    form = laptop.post(f"{PORTAL}/reauth", data={"password": "vok-demo", "next": "/password"})
    assert form.url == f"{PORTAL}/password" and 'id="password-form"' in form.get_data(as_text=True)
    assert laptop.cookie("vok_login").value == login_id  # fresh again, the same login

    done = change(laptop)
    assert "Your password is changed; 1 other login ended." in text(done)
    assert not is_logged_in(phone, APP1)  # at its next request, at an application too
    assert phone.get(f"{PORTAL}/").url.startswith(f"{PORTAL}/login")
    assert is_logged_in(laptop, PORTAL) and is_logged_in(laptop, APP1)
    assert laptop.get(f"{PORTAL}/password").url == f"{PORTAL}/password"  # still fresh
    assert Browser(demo).login("alice", "vok-demo").status_code == 401
    assert Browser(demo).login("alice", "a new password").url == f"{PORTAL}/"


def test_a_stale_login_changes_no_password(demo):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    make_stale(demo, laptop)
    page = change(laptop)
    assert "changed" not in text(page) and 'id="reauth-form"' in page.get_data(as_text=True)
    assert demo.users.authenticate("alice", "vok-demo") is not None


@pytest.mark.parametrize(
    ("form", "status", "error"),
    [
        ({"old": "wrong password"}, 401, "Wrong password."),
        ({"old": ""}, 401, "Wrong password."),
        ({"repeat": "another password"}, 400, "Enter the same new password twice"),
        ({"new": "short", "repeat": "short"}, 400, "at least 8 characters"),
        ({"old": "x" * 100_000}, 401, "Wrong password."),
    ],
)
def test_a_password_change_with_a_wrong_form_changes_nothing(demo, form, status, error):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)  # just logged in: fresh
    phone = logged_in(demo, "10.0.7.2", CHROME)
    refused = change(laptop, **form)
    assert refused.status_code == status and error in text(refused)
    assert demo.users.authenticate("alice", "vok-demo") is not None
    assert is_logged_in(phone, PORTAL) and len(demo.managers["portal"].logins("alice")) == 2


def test_the_password_page_counts_guesses_as_the_login_form_does(demo, clock):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    make_stale(demo, laptop)
    statuses = [
        laptop.post(f"{PORTAL}/reauth", data={"password": f"guess {n}"}).status_code for n in range(6)
    ]
    assert statuses[-1] == 429 and set(statuses) == {401, 429}
    locked = laptop.post(f"{PORTAL}/reauth", data={"password": "vok-demo"})
    assert locked.status_code == 429 and "Retry-After" in locked.headers
    assert laptop.get(f"{PORTAL}/password").url.startswith(f"{PORTAL}/reauth")  # still stale


@pytest.mark.parametrize("target", OFF_SITE)
def test_the_reauth_page_goes_on_to_this_site_only(demo, target):
    laptop = logged_in(demo, "10.0.7.1", FIREFOX)
    make_stale(demo, laptop)
    form = {"password": "vok-demo", "next": target}
    confirmed = laptop.client.post("/reauth", base_url=PORTAL, data=form, query_string={"next": target})
    assert confirmed.status_code == 303 and confirmed.headers["Location"] == "/"
    assert "Set-Cookie: a" not in str(confirmed.headers).replace("Set-Cookie: vok", "")


# -- 4: key rotation ------------------------------------------------------------------------------


def test_only_an_admin_may_rotate_the_keys(demo, browser):
    keys = list(demo.keys)
    assert browser.post(f"{PORTAL}/keys/rotate").status_code == 401  # logged out
    browser.login("bob")
    assert "Only a user with the right portal/keys: rotate" in text(browser.get(f"{PORTAL}/"))
    assert browser.post(f"{PORTAL}/keys/rotate").status_code == 403
    assert demo.keys == keys


@pytest.mark.parametrize("headers", CROSS_SITE)
def test_key_rotation_refuses_a_cross_site_post(demo, browser, headers):
    browser.login("alice")
    keys = list(demo.keys)
    response = browser.post(f"{PORTAL}/keys/rotate", headers=headers)
    assert response.status_code == 403 and "Cross-site request refused." in text(response)
    assert demo.keys == keys
    assert browser.post(f"{PORTAL}/keys/rotate", headers={"Sec-Fetch-Site": "same-origin"}).status_code == 200
    assert demo.keys[1:] == keys


# -- 5: open redirects ----------------------------------------------------------------------------


@pytest.mark.parametrize("target", OFF_SITE)
def test_next_never_leaves_the_site(browser, target):
    login = browser.client.post(
        "/login",
        base_url=PORTAL,
        query_string={"next": target},
        data={"user_id": "alice", "password": "vok-demo", "next": target},
    )
    assert login.status_code == 303 and login.headers["Location"] == "/"
    browser.expire_access_token("portal")
    refresh = browser.client.get("/auth/refresh", base_url=PORTAL, query_string={"next": target})
    assert refresh.status_code == 307 and refresh.headers["Location"] == "/"
    assert "Set-Cookie: a" not in str(refresh.headers).replace("Set-Cookie: vok", "")


def test_next_keeps_a_path_on_the_site(browser):
    login = browser.client.post(
        "/login", base_url=PORTAL, data={"user_id": "alice", "password": "vok-demo", "next": "/outbox?x=1"}
    )
    assert login.headers["Location"] == "/outbox?x=1"


# -- 6: login and logout from another site --------------------------------------------------------


@pytest.mark.parametrize("headers", CROSS_SITE)
def test_login_and_logout_refuse_a_cross_site_post(browser, headers):
    login = browser.client.post(
        "/login", base_url=PORTAL, data={"user_id": "bob", "password": "vok-demo"}, headers=headers
    )
    assert login.status_code == 403 and "Set-Cookie" not in login.headers
    browser.login("alice")
    for base in (PORTAL, APP1):
        logout = browser.client.post("/logout", base_url=base, headers=headers)
        assert logout.status_code == 403 and "Set-Cookie" not in logout.headers
    assert '"login": true' in header_json(browser.cookie("vok_root_header_token").value)
    assert "user id alice" in text(browser.get(f"{PORTAL}/"))


# -- 7: header cookies ----------------------------------------------------------------------------

GOOD = {"url": "https://app1.vok.localhost:8000", "title": "app1"}
BAD_URLS = [
    "javascript:alert(document.cookie)",
    "JaVaScRiPt:alert(1)",
    " javascript:alert(1)",
    "java\tscript:alert(1)",
    "data:text/html,<script>alert(1)</script>",
    "vbscript:msgbox(1)",
    "//evil.example/",
    "https://evil.example/",
    "https://app1.vok.localhost.evil.example/",
    "https://evil.example@app1.vok.localhost/",
    "https://app1.vok.localhost:99999999/",
    "https://[::1/",
]


def root(menu, login=True):
    return header_value({"login": login, "root_menu": menu, "root_search": None, "root_status": {}})


def escaped(settings):
    """A header value with JSON's escapes, as another host can write it: it may spell a lone
    surrogate, which decodes but which no page, and no cookie, can carry."""
    return base64.b64encode(json.dumps(settings).encode()).decode()


UNWRITABLE = [
    ("vok_root_header_token", escaped({"x": "\ud800"})),
    ("vok_root_header_token", escaped({"login": False, "x": "\udfff"})),
    ("vok_root_header_token", escaped({"login": True, "root_menu": {"app1": {**GOOD, "title": "\ud800"}}})),
    (
        "vok_root_header_token",
        escaped({"login": True, "root_menu": {"app1": {**GOOD, "url": GOOD["url"] + "/\udc00"}}}),
    ),
    ("vok_app_header_token", escaped({"app_name": "\ud800", "app_menu": {"Home": "/"}})),
    ("vok_app_header_token", escaped({"app_name": "Evil", "app_menu": {"\udc00": "/", "Home": "/\udc00"}})),
    ("vok_app_header_token", escaped({"app_name": "Evil", "app_status": {"role": "\ud800", "\ud801": "x"}})),
]


FORGED = [
    *[
        ("vok_root_header_token", root({"evil": {"url": url, "title": "evil"}, "app1": GOOD}))
        for url in BAD_URLS
    ],
    ("vok_root_header_token", root([["evil", "javascript:alert(1)"]])),
    ("vok_root_header_token", root({"evil": "javascript:alert(1)"})),
    ("vok_root_header_token", root({"evil": ["javascript:alert(1)"]})),
    ("vok_root_header_token", root({"evil": {"url": "https://app1.vok.localhost", "title": {"a": 1}}})),
    ("vok_root_header_token", root({"evil": {"title": "evil"}})),
    ("vok_root_header_token", root({}, login="yes")),
    ("vok_root_header_token", header_value([1, 2])),
    ("vok_root_header_token", header_value("evil")),
    ("vok_root_header_token", header_value(None)),
    ("vok_root_header_token", "not base64 at all!"),
    ("vok_root_header_token", base64.b64encode(b"\xff\xfe{").decode()),
    *[
        ("vok_app_header_token", header_value({"app_name": "Evil", "app_menu": {"evil": url, "Home": "/"}}))
        for url in [*BAD_URLS[:6], "//evil.example/", "/\\evil.example", "/\t/evil.example"]
    ],
    ("vok_app_header_token", header_value({"app_name": ["Evil"], "app_menu": {}})),
    ("vok_app_header_token", header_value({"app_name": "Evil", "app_menu": [["evil", "/x"]]})),
    ("vok_app_header_token", header_value({"app_name": "Evil", "app_menu": {"evil": {"url": "/x"}}})),
    ("vok_app_header_token", header_value({"app_name": "Evil", "app_status": {"role": {"a": 1}}})),
    ("vok_app_header_token", header_value({"app_name": "Evil", "app_status": [1]})),
    ("vok_app_header_token", header_value([{"app_name": "Evil"}])),
    ("vok_app_header_token", header_value(7)),
    *UNWRITABLE,
]


@pytest.mark.parametrize(("name", "value"), FORGED)
def test_a_forged_header_cookie_shows_no_unsafe_link_and_breaks_no_page(demo, browser, name, value):
    def fail():
        raise RuntimeError("secret internals")

    demo.sites["portal"].add_url_rule("/fail", view_func=fail)
    # App One sends a visitor on to the portal when the root header says logged in.
    pages = {
        f"{PORTAL}/login": {200},
        f"{APP1}/": {303, 401},
        f"{PORTAL}/no-such-page": {404},
        f"{PORTAL}/fail": {500},
    }
    logged_in = Browser(demo)
    logged_in.login()
    for client, expected in ((browser, pages), (logged_in, {f"{PORTAL}/": {200}, **pages})):
        client.forge(name, value)
        client.forge(name, value, site="app1")
        for url, status in expected.items():
            parts = urlsplit(url)
            response = client.client.get(parts.path, base_url=f"{parts.scheme}://{parts.netloc}")
            body = response.get_data(as_text=True).lower()
            assert response.status_code in status, (url, body)
            hrefs = re.findall(r'href="([^"]*)"', body)
            assert not [h for h in hrefs if not h.startswith(("/", "http://"))], hrefs
            assert "evil" not in " ".join(hrefs) and "<script" not in body


@pytest.mark.parametrize(("name", "value"), UNWRITABLE)
def test_a_header_cookie_that_cannot_be_written_back_breaks_no_page(demo, name, value):
    def fail():
        raise RuntimeError("secret internals")

    demo.sites["portal"].add_url_rule("/fail", view_func=fail)
    browser = Browser(demo)
    browser.forge(name, value)
    browser.forge(name, value, site="app1")
    error_page = browser.get(f"{PORTAL}/fail")
    assert error_page.status_code == 500 and "Something went wrong" in text(error_page)
    assert "user id alice" in text(browser.login())
    browser.forge(name, value)
    logout = browser.post(f"{PORTAL}/logout")
    assert logout.status_code == 200 and "You have logged out." in text(logout)
    if name == "vok_root_header_token":  # the logout wrote a well-formed header in its place
        assert '"login": false' in header_json(browser.cookie(name).value)


def test_good_header_cookies_show_their_links(browser):
    browser.forge("vok_root_header_token", root({"app1": GOOD}))
    page = browser.get(f"{PORTAL}/login").get_data(as_text=True)
    assert f'href="{APP1}">app1</a>' in page  # https written, shown with the scheme of the page


# -- 8: the handoff token -------------------------------------------------------------------------


def respelled(token):
    """The same token with other bits in the unused low bits of the signature's last character."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    index = alphabet.index(token[-1])
    return token[:-1] + alphabet[index ^ 1]


def handoff_link(browser, base=APP1, next_path="/"):
    """The portal's handoff link for this browser: the application's state cookie set, the
    portal's redirect taken, the callback not yet opened."""
    start = browser.client.get("/sso/start", base_url=base, query_string={"next": next_path})
    portal = urlsplit(start.headers["Location"])
    response = browser.client.get(
        f"{portal.path}?{portal.query}", base_url=f"{portal.scheme}://{portal.netloc}"
    )
    assert response.status_code == 303, response.get_data(as_text=True)
    return response.headers["Location"]


def link_token(link):
    return parse_qs(urlsplit(link).query)["token"][0]


def state_cookie(browser, base=APP1):
    """The value of the application's state cookie in this browser: over HTTPS the one named
    __Host- on "/", else the plain one on "/sso"."""
    if base.startswith("https:"):
        return browser.client.get_cookie("__Host-vok_demo_handoff", domain=urlsplit(base).hostname).value
    return browser.client.get_cookie("vok_demo_handoff", domain=urlsplit(base).hostname, path="/sso").value


def state_hash(state):
    """What the portal's token carries of a state: its SHA-256, base64url without padding."""
    return base64.urlsafe_b64encode(hashlib.sha256(state.encode()).digest()).rstrip(b"=").decode()


def toss(browser, name, value, path="/sso/callback"):
    """A cookie that a sibling host's page sets for the whole root domain; a browser sends it
    ahead of the site's own where its path is the longer one."""
    browser.client.set_cookie(name, value, domain="vok.localhost", origin_only=False, path=path)


def test_a_handoff_token_works_once_whatever_its_spelling(browser):
    browser.login()
    link = handoff_link(browser)
    assert link.startswith(f"{APP1}/sso/callback?token=")
    token = parse_qs(urlsplit(link).query)["token"][0]
    assert base64.urlsafe_b64decode(respelled(token).split(".")[2] + "==") == base64.urlsafe_b64decode(
        token.split(".")[2] + "=="
    )
    callback = f"{APP1}/sso/callback?token="
    assert browser.get(link.replace(APP1, APP2)).status_code == 400  # not for this application
    for spelling in (token + "==", token + "%3D", respelled(token), token + "."):
        assert browser.get(callback + spelling).status_code == 400
    assert browser.get(link).status_code == 200
    for spelling in (token, token + "==", respelled(token)):
        replay = browser.get(callback + spelling)
        assert replay.status_code == 400 and "invalid, has expired or has been used" in text(replay)


@pytest.mark.parametrize("token", ["", "garbage", "a.b.c", "x" * 5000, "é.é.é", "%00"])
def test_a_garbage_handoff_token_is_refused(browser, token):
    assert browser.get(f"{APP1}/sso/callback?token={token}").status_code == 400


STATE_HASH = "S" * 43


@pytest.mark.parametrize(
    "query",
    [
        f"app=app9&state_hash={STATE_HASH}",
        f"app=&state_hash={STATE_HASH}",
        f"app=portal&state_hash={STATE_HASH}",
        "app=app1",
        "app=app1&state_hash=",
        "app=app1&state_hash=short",
        f"app=app1&state={'S' * 22}",  # a state, not its hash
        f"app=app1&state_hash={STATE_HASH}x",
        f"app=app1&state_hash={STATE_HASH[:-1]}%00",
        f"app=app1&state_hash={STATE_HASH}&state_hash={STATE_HASH}",
    ],
)
def test_the_portal_hands_off_only_to_its_applications_with_a_state(browser, query):
    browser.login()
    response = browser.client.get(f"/sso?{query}", base_url=PORTAL)
    assert response.status_code == 400 and "Location" not in response.headers


def test_a_handoff_goes_on_to_a_path_of_the_application_only(browser):
    browser.login()
    link = handoff_link(browser, next_path="//evil.example")
    assert link.startswith(f"{APP1}/sso/callback?")
    assert browser.get(link).url == f"{APP1}/"


def test_a_handoff_link_works_only_in_the_browser_that_asked_for_it(demo):
    """Login CSRF: bob mints a handoff link and does not use it; alice's browser opens it."""
    bob, alice = Browser(demo, "10.0.5.1"), Browser(demo, "10.0.5.2")
    bob.login("bob")
    alice.login("alice")
    alice.get(f"{APP1}/")
    link = handoff_link(bob)
    page = alice.get(link)
    assert page.status_code == 400 and "invalid, has expired or has been used" in text(page)
    assert "user id alice" in text(alice.get(f"{APP1}/"))  # her session is hers still
    # Nor with a state cookie of her own: the token names bob's browser's state.
    handoff_link(alice)
    assert alice.get(link).status_code == 400
    assert bob.get(link).url == f"{APP1}/"  # in bob's browser it works


@pytest.mark.parametrize("state", ["", "x", "S" * 4000, "S" * 21 + "\u00e9", "%00" * 8, "S" * 43])
def test_a_forged_state_cookie_takes_no_handoff(browser, state):
    browser.login()
    link = handoff_link(browser)
    browser.client.set_cookie("vok_demo_handoff", state, domain="app1.vok.localhost", path="/sso")
    assert browser.get(link).status_code == 400
    assert browser.cookie("vok_access_token", site="app1") is None


@pytest.mark.parametrize("own_first", [False, True], ids=["tossed-first", "own-first"])
def test_a_state_tossed_beside_the_browsers_own_refuses_the_link(demo, own_first):
    """Login CSRF by cookie tossing: a sibling host sets bob's state, and his login id as the
    marker, for the whole root domain on the callback's path, longer than the path of the
    application's own state cookie, so a browser sends them first; alice opens bob's unused
    link. Two state cookies are refused, whichever comes first."""
    bob, alice = Browser(demo, "10.0.5.1"), Browser(demo, "10.0.5.2")
    bob.login("bob")
    link = handoff_link(bob)

    def login_alice():  # her own marker and state cookie, her own link left unused
        alice.login("alice")
        handoff_link(alice)

    if own_first:
        login_alice()
    toss(alice, "vok_demo_handoff", state_cookie(bob))
    toss(alice, "vok_login", bob.cookie("vok_login").value)
    if not own_first:  # the test client sends cookies in the order they were set
        login_alice()
    page = alice.get(link)
    assert page.status_code == 400 and "invalid, has expired or has been used" in text(page)
    assert alice.cookie("vok_access_token", site="app1") is None
    assert "user id bob" in text(bob.get(link))  # in bob's browser his link works


def test_a_copy_of_the_state_cookie_beside_it_refuses_the_link(browser):
    """Which of two state cookies is the application's own cannot be told, even where both
    hold the same value: a second one is a refusal, never a choice."""
    browser.login()
    link = handoff_link(browser)
    toss(browser, "vok_demo_handoff", state_cookie(browser))
    assert browser.get(link).status_code == 400
    assert browser.cookie("vok_access_token", site="app1") is None


def test_nothing_a_handoff_link_shows_opens_it_in_another_browser(demo):
    """Whoever holds a link can read its token's claims: the token carries a hash of the
    state, never the state. Tossed into a browser that holds no state of its own, none of its
    values passes for the state cookie."""
    bob = Browser(demo, "10.0.5.1")
    bob.login("bob")
    link = handoff_link(bob)
    token_info = claims(link_token(link))["token_info"]
    assert state_cookie(bob) not in claims_text(link_token(link))
    assert token_info["state_hash"] == state_hash(state_cookie(bob))
    for value in token_info.values():
        alice = Browser(demo, "10.0.5.2")
        toss(alice, "vok_demo_handoff", str(value))
        toss(alice, "vok_login", token_info["login_id"])
        assert alice.get(link).status_code == 400
        assert alice.cookie("vok_access_token", site="app1") is None
    assert "user id bob" in text(bob.get(link))


HTTPS_PORTAL, HTTPS_APP1 = PORTAL.replace("http:", "https:"), APP1.replace("http:", "https:")


@pytest.mark.parametrize(
    ("base", "cookie_secure", "name", "path"),
    [
        (HTTPS_APP1, "request", "__Host-vok_demo_handoff", "/"),  # the demo's default
        (APP1, True, "__Host-vok_demo_handoff", "/"),
        (APP1, None, "__Host-vok_demo_handoff", "/"),  # the extension's default: Secure
        (APP1, "request", "vok_demo_handoff", "/sso"),
        (HTTPS_APP1, False, "vok_demo_handoff", "/sso"),
    ],
)
def test_the_state_cookie_is_host_prefixed_where_the_cookies_are_secure(base, cookie_secure, name, path):
    """Where the application's cookies are Secure, the state cookie is named __Host-: a
    browser takes it only with Secure, Path=/ and no Domain, so no sibling host can set one.
    The portal gets the state's hash, never the state."""
    demo = create_demo({"VOK_TOKEN_KEYS": [KEY], "VOK_TOKEN_COOKIE_SECURE": cookie_secure})
    client = Client(demo)
    try:
        start = client.get("/sso/start", base_url=base)
    finally:
        demo.close()
    assert len(start.headers.getlist("Set-Cookie")) == 1
    cookie = client.get_cookie(name, domain="app1.vok.localhost", path=path)
    assert cookie.origin_only and cookie.http_only and cookie.same_site == "Lax"
    assert cookie.secure is name.startswith("__Host-")
    query = parse_qs(urlsplit(start.headers["Location"]).query)
    assert query["state_hash"] == [state_hash(cookie.value)] and "state" not in query


def test_over_https_only_the_host_prefixed_state_cookie_counts(demo):
    """Over HTTPS a sibling host can still toss a state cookie under any name but a __Host-
    one: the callback reads the __Host- name only."""
    bob, alice = Browser(demo, "10.0.5.1"), Browser(demo, "10.0.5.2")
    bob.post(f"{HTTPS_PORTAL}/login", data={"user_id": "bob", "password": "vok-demo"})
    link = handoff_link(bob, base=HTTPS_APP1)
    assert link.startswith(f"{HTTPS_APP1}/sso/callback?token=")
    for name in ("vok_demo_handoff", "__host-vok_demo_handoff", "__Secure-vok_demo_handoff"):
        toss(alice, name, state_cookie(bob, HTTPS_APP1))
    toss(alice, "vok_login", bob.cookie("vok_login").value)
    page = alice.get(link)
    assert page.status_code == 400 and alice.cookie("vok_access_token", site="app1") is None
    assert "user id bob" in text(bob.get(link))
    assert bob.client.get_cookie("__Host-vok_demo_handoff", domain="app1.vok.localhost") is None  # spent


@pytest.mark.parametrize("marker", ["absent", "tossed", "another login's", "garbage"])
def test_a_handoff_continues_the_login_its_token_names_whatever_the_marker(demo, browser, marker):
    """The marker of the current login binds nothing: any host under the root domain can
    write it. The callback continues the login that the signed token names, and that login
    writes the marker anew."""
    if marker == "tossed":  # before the login: the test client sends it ahead of the own marker
        toss(browser, "vok_login", "B" * 22)
    browser.login()
    portal_login = browser.cookie("vok_login").value
    link = handoff_link(browser)
    if marker == "absent":
        browser.client.delete_cookie("vok_login", domain="vok.localhost")
    elif marker == "another login's":
        bob = Browser(demo, "10.0.5.1")
        bob.login("bob")
        toss(browser, "vok_login", bob.cookie("vok_login").value, path="/")  # written over hers
    elif marker == "garbage":
        toss(browser, "vok_login", "x" * 4000, path="/sso")
    page = browser.get(link)
    assert page.url == f"{APP1}/" and "user id alice" in text(page)
    login_id = claims(browser.cookie("vok_access_token", site="app1").value)["token_info"]["login_id"]
    assert login_id == portal_login == browser.cookie("vok_login").value
    assert "user id alice" in text(browser.get(f"{PORTAL}/"))  # one login, the portal's


def test_a_logged_out_login_is_not_handed_to_an_application(demo, browser):
    """A copied access token no longer opens the portal after the logout, and a handoff link
    made before it is refused by the application, with the fresh tokens it would give."""
    browser.login()
    thief = Browser(demo, "10.0.5.9")
    for name in ("vok_access_token", "vok_login"):
        domain = "vok.localhost" if name == "vok_login" else "portal.vok.localhost"
        thief.client.set_cookie(
            name, browser.cookie(name).value, domain=domain, origin_only=name != "vok_login"
        )
    link = handoff_link(thief)
    browser.post(f"{PORTAL}/logout")
    start = thief.client.get("/sso/start", base_url=APP1, query_string={"next": "/"})
    portal = urlsplit(start.headers["Location"])
    refused = thief.client.get(f"{portal.path}?{portal.query}", base_url=PORTAL)
    assert "/login" in refused.headers["Location"]  # logged out at the portal: no new link
    page = thief.get(link)
    assert page.status_code == 400 and "invalid, has expired or has been used" in text(page)
    assert thief.cookie("vok_access_token", site="app1") is None


# -- 9: hosts -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "host",
    [
        'vok.localhost:"><script>alert(1)</script>',
        "vok.localhost:8000\"'><img src=x onerror=alert(1)>",
        "portal.vok.localhost:@evil.example",
        "portal.vok.localhost:8000@evil.example",
        "evil.example",
        "portal.vok.localhost.evil.example:8000",
        "portal.vok.localhost:123456",
        "portal.vok.localhost: 8000",
        "",
    ],
)
def test_an_unknown_host_gets_the_address_page_with_nothing_of_the_host(browser, host):
    browser.login()
    response = browser.client.get("/sso?app=app1", base_url=PORTAL, environ_overrides={"HTTP_HOST": host})
    body = response.get_data(as_text=True)
    assert response.status_code == 404 and "Location" not in response.headers
    assert "<script" not in body and "<img" not in body and "evil" not in body
    port = ":8000" if host.endswith(":8000") else ""  # a port of digits only is kept
    assert re.findall(r'href="([^"]*)"', body) == [
        f"http://{site}.vok.localhost{port}/" for site in ("portal", "app1", "app2")
    ]


def test_an_unknown_host_page_keeps_a_port_of_digits(browser):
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
    (root_cookie,) = [
        h for h in response.headers.getlist("Set-Cookie") if h.startswith("vok_root_header_token=")
    ]
    assert "Domain=vok.localhost" in root_cookie and "evil" not in header_json(
        root_cookie.split(";")[0].split("=", 1)[1]
    )


# -- 10: user enumeration and guessing ------------------------------------------------------------


def test_a_reset_request_answers_the_same_for_known_and_unknown_users(demo, browser):
    answers = [browser.post(f"{PORTAL}/reset", data={"user_id": name}) for name in ("alice", "mallory", "")]
    assert len({(a.status_code, a.get_data(as_text=True)) for a in answers}) == 1
    assert answers[0].status_code == 200 and len(mail_links(demo, "alice")) == 1


def test_a_reset_request_does_the_same_work_for_any_name_and_mails_later(demo, browser, monkeypatch):
    looked_up = []
    get = demo.users.get

    def recording(user_id):
        looked_up.append((user_id, threading.current_thread().name))
        return get(user_id)

    monkeypatch.setattr(demo.users, "get", recording)
    for name in ("alice", "mallory", "", "x" * 490_000):
        assert browser.post(f"{PORTAL}/reset", data={"user_id": name}).status_code == 200
    demo.mailer.flush()
    assert [name for name, _ in looked_up] == ["alice", "mallory", "", ""]
    assert {thread for _, thread in looked_up} == {"vok-demo-mail"}  # never in the request
    assert len(mail_links(demo, "alice")) == 1


@pytest.fixture
def password_checks(monkeypatch):
    """The (hash, password) pairs the demo checks, in order."""
    checked = []
    check = vok_token.demo.users.check_password_hash

    def recording(password_hash, password):
        checked.append((password_hash, password))
        return check(password_hash, password)

    monkeypatch.setattr(vok_token.demo.users, "check_password_hash", recording)
    return checked


@pytest.mark.parametrize("user", ["alice", "mallory"])
def test_every_login_checks_one_password_hash(demo, browser, password_checks, user):
    assert browser.login(user, "wrong password").status_code == 401
    known = demo.users.get(user)
    assert [pair[0] for pair in password_checks] == [known.password_hash if known else demo.users.dummy_hash]
    assert password_checks[0][0].startswith("scrypt:")  # the dummy costs what a real hash costs


class Clock:
    """The clock of the store and the throttle, moved on by hand: windows pass without waiting."""

    monotonic = staticmethod(time.monotonic)
    sleep = staticmethod(time.sleep)

    def __init__(self):
        self.now = time.time()

    def time(self):
        return self.now

    def window_left(self, window=300):
        """The whole seconds until the window of ``window`` seconds that holds now ends."""
        return math.ceil(window - self.now % window)


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(vok_token.store.sqlite, "time", clock)
    monkeypatch.setattr(vok_token.flask.throttle, "time", clock)
    return clock


def test_attempts_are_limited_per_user_name_and_address(demo, clock):
    guesser = Browser(demo, "10.0.0.1")
    for _ in range(5):
        assert guesser.login("alice", "guess").status_code == 401
    locked = guesser.login("alice", "vok-demo")  # the right password, too late from there
    assert locked.status_code == 429 and "Too many attempts" in text(locked)
    assert locked.headers["Retry-After"] == str(clock.window_left())  # when the window ends
    assert 'name="user_id"' in locked.get_data(as_text=True)  # the form again
    assert guesser.login("bob", "vok-demo").status_code == 200  # other names go on
    # alice's own address is not locked by guesses from elsewhere.
    assert Browser(demo, "10.0.0.2").login("alice", "vok-demo").status_code == 200
    clock.now += clock.window_left()
    assert guesser.login("alice", "vok-demo").status_code == 200


def test_guesses_at_a_name_from_many_addresses_never_stall_the_site_nor_keep_the_owner_out(demo, clock):
    """One guess a second at alice from changing addresses once put every worker to sleep;
    now each beyond the name's limit is refused at once, and alice still logs in."""
    assert Browser(demo, "10.0.2.1").login("alice", "vok-demo").status_code == 200  # her address
    with sleeps() as slept:
        statuses = [
            Browser(demo, f"10.1.{n // 250}.{n % 250}").login("alice", "guess").status_code for n in range(60)
        ]
        assert Browser(demo, "10.0.2.1").login("alice", "vok-demo").status_code == 200
    assert slept == []
    assert statuses == [401] * 9 + [429] * 51  # 10 attempts a window from new addresses, hers the first
    # From a new address she waits with the guessers, until a mailed reset link proves her.
    traveller = Browser(demo, "10.0.3.1")
    assert traveller.login("alice", "vok-demo").status_code == 429
    traveller.post(f"{PORTAL}/reset", data={"user_id": "alice"})
    token = parse_qs(urlsplit(mail_links(demo, "alice")[-1]).query)["token"][0]
    new = {"token": token, "password": "a new password", "repeat": "a new password"}
    assert traveller.post(f"{PORTAL}/reset/confirm", data=new).status_code == 200
    assert traveller.login("alice", "a new password").url == f"{PORTAL}/"


def test_attempts_are_limited_per_address(demo, clock):
    guesser = Browser(demo, "10.0.0.9")
    for number in range(20):
        assert guesser.login(f"user{number}", "guess").status_code == 401
    assert guesser.login("bob", "vok-demo").status_code == 429
    assert Browser(demo, "10.0.0.10").login("bob", "vok-demo").status_code == 200


def test_each_attempt_is_counted_before_its_password_is_checked(demo, clock, password_checks):
    """A burst of guesses at once: only the limit's worth get a password check."""
    start = threading.Barrier(24)

    def guess(number):
        browser = Browser(demo, "10.0.3.1")
        start.wait(timeout=30)
        return browser.login("alice", f"guess {number}").status_code

    with ThreadPoolExecutor(24) as pool:
        statuses = list(pool.map(guess, range(24)))
    assert sorted(statuses) == [401] * 5 + [429] * 19
    assert len(password_checks) == 5


def test_the_throttles_keys_have_one_size_whatever_the_name(demo, database, clock):
    for name in ("a", "alice", "x" * 490_000):
        Browser(demo, "10.0.4.1").login(name, "guess")
    form = {"data": b"user_id=%00%ff%fe&password=guess", "content_type": "application/x-www-form-urlencoded"}
    assert Browser(demo, "10.0.4.1").post(f"{PORTAL}/login", **form).status_code == 401  # not UTF-8
    with contextlib.closing(sqlite3.connect(database)) as connection:
        keys = [key for (key,) in connection.execute("SELECT key FROM vok_token_store")]
    # One address, and a name and a name-and-address key for each of the four names.
    assert len(keys) == 9 and all(key.startswith(b"throttle:login:") for key in keys)
    assert max(map(len, keys)) < 80 and not any(b"xxxx" in key or b"\x00" in key for key in keys)


@pytest.mark.parametrize(("spread", "mails"), [(False, 2), (True, 4)])
def test_reset_mails_are_limited_per_address_and_per_name(demo, clock, spread, mails):
    """A stranger once sent alice 50 reset mails and pushed her mail out of the outbox: now 2
    an hour from one address, 4 from all of them together."""

    def flood(name, network):
        addresses = [f"10.{network}.0.{n if spread else 1}" for n in range(50)]
        return [
            Browser(demo, a).post(f"{PORTAL}/reset", data={"user_id": name}).status_code for a in addresses
        ]

    with sleeps() as slept:
        statuses = flood("alice", 2)
    assert slept == []
    assert statuses == [200] * mails + [429] * (50 - mails)
    assert len(mail_links(demo, "alice")) == mails
    refused = Browser(demo, "10.2.0.1").post(f"{PORTAL}/reset", data={"user_id": "alice"})
    assert refused.status_code == 429 and refused.headers["Retry-After"] == str(clock.window_left(3600))
    assert flood("mallory", 3) == statuses  # a name nobody has: the same answers


def test_logins_are_refused_while_the_store_cannot_count_them(demo, monkeypatch, caplog):
    def broken(key, ttl):
        raise StoreError("disk I/O error")

    vok_token.flask.throttle.STORE_FAILED.reset()
    monkeypatch.setattr(demo.store, "incr", broken)
    page = Browser(demo).login("alice", "vok-demo")
    assert page.status_code == 503 and "Logins are not possible right now" in text(page)
    assert "the store of the login throttle did not answer: 'disk I/O error'" in caplog.text
    assert Browser(demo).get(f"{PORTAL}/login").status_code == 200


# -- 12: several workers, Redis, a restart ---------------------------------------------------------


class Workers:
    """Demos that serve one database and store, as the worker processes of a server do,
    taking the requests in turn."""

    def __init__(self, demos):
        self.demos = demos
        self.turn = 0

    def __call__(self, environ, start_response):
        self.turn += 1
        return self.demos[self.turn % len(self.demos)](environ, start_response)


@pytest.fixture(params=["sqlite", "redis"])
def workers(request):
    config = {"VOK_TOKEN_KEYS": [KEY], "VOK_TOKEN_ACCESS_TOKEN_LIFETIME": 60}
    if request.param == "redis":
        url = request.getfixturevalue("redis_server").url
        with redis.Redis.from_url(url) as client:
            client.flushdb()
        config["DEMO_REDIS"] = url
    demos = [create_demo(config) for _ in range(2)]
    yield Workers(demos)
    for demo in demos:
        demo.close()


def test_workers_share_handoffs_logouts_and_the_key_ring(workers):
    browser, thief = Browser(workers), Browser(workers, "10.0.6.6")
    browser.login()
    link = handoff_link(browser)
    assert browser.get(link).url == f"{APP1}/"
    for _ in range(2):  # once at each worker
        assert browser.get(link).status_code == 400
    browser.post(f"{PORTAL}/keys/rotate")
    for _ in range(2):
        browser.expire_access_token("app1")  # a new access token, signed with the new key
        assert "user id alice" in text(browser.get(f"{APP1}/"))
        assert signed_with(browser.cookie("vok_access_token", site="app1").value, workers.demos[0].keys[0])
    # A copy of the refresh token, with the login id its claims show, taken before the logout.
    refresh = browser.cookie("vok_refresh_token", site="app1", path="/auth/refresh").value
    login_id = browser.cookie("vok_login").value
    browser.post(f"{APP2}/logout")
    for _ in range(2):
        thief.client.set_cookie(
            "vok_refresh_token", refresh, domain="app1.vok.localhost", path="/auth/refresh"
        )
        thief.client.set_cookie("vok_login", login_id, domain="vok.localhost")
        thief.forge("vok_root_header_token", header_value({"login": True}))
        response = thief.client.get("/auth/refresh", base_url=APP1)
        assert response.status_code in (303, 401) and "vok_access_token=ey" not in str(response.headers)
        assert "vok_refresh_token=dummy" in str(response.headers)  # refused: its cookie goes


def test_workers_share_the_logins_and_their_ends(workers):
    laptop = logged_in(workers, "10.0.7.1", FIREFOX)
    phones = [logged_in(workers, f"10.0.7.{n}", CHROME) for n in (2, 3)]
    for phone in phones:
        assert is_logged_in(phone, APP1)
    for _ in range(2):  # once at each worker
        assert len(login_rows(laptop.get(f"{PORTAL}/logins"))) == 3
    laptop.post(f"{PORTAL}/logins/end-others")
    # The requests of the phones alternate between the workers, handoff redirects and all.
    assert not any(is_logged_in(phone, APP1) or is_logged_in(phone, PORTAL) for phone in phones)
    for _ in range(2):
        assert is_logged_in(laptop, APP1) and is_logged_in(laptop, PORTAL)


def test_a_reset_while_the_store_does_not_answer_changes_no_password(tmp_path):
    server = RedisServer(tmp_path).start()
    try:
        demo = create_demo({"VOK_TOKEN_KEYS": [KEY], "DEMO_REDIS": server.url})
        browser = Browser(demo)
        browser.post(f"{PORTAL}/reset", data={"user_id": "alice"})
        (link,) = mail_links(demo, "alice")
    finally:
        server.stop()
    with contextlib.closing(demo):
        new = {"token": link_token(link), "password": "a new password", "repeat": "a new password"}
        refused = browser.post(f"{PORTAL}/reset/confirm", data=new)
        assert refused.status_code == 503 and "nothing was changed" in text(refused)
        assert demo.users.authenticate("alice", "vok-demo") is not None  # and the link still works
        assert browser.get(link).status_code == 200


def test_users_mail_keys_and_logouts_survive_a_restart(database):
    first = create_demo()  # no keys given: the ring is the database's
    browser = Browser(first)
    browser.login()
    browser.post(f"{PORTAL}/confirm/send")
    browser.post(f"{PORTAL}/keys/rotate")
    browser.post(f"{PORTAL}/reset", data={"user_id": "bob"})
    (link,) = mail_links(first, "bob")
    token = parse_qs(urlsplit(link).query)["token"][0]
    new = {"token": token, "password": "a new password", "repeat": "a new password"}
    assert browser.post(f"{PORTAL}/reset/confirm", data=new).status_code == 200
    access = browser.cookie("vok_access_token").value
    login_id = browser.cookie("vok_login").value
    browser.post(f"{PORTAL}/logout")
    keys = list(first.keys)
    first.close()

    with contextlib.closing(create_demo()) as second:
        assert second.keys == keys
        alice = Browser(second)
        assert alice.login("bob", "vok-demo").status_code == 401
        assert alice.login("bob", "a new password").status_code == 200
        assert alice.login("alice").status_code == 200
        assert "confirm your e-mail address" in text(alice.get(f"{PORTAL}/outbox"))
        # The logged-out login stays refused, with its access token and marker put back.
        thief = Browser(second)
        thief.client.set_cookie("vok_access_token", access, domain="portal.vok.localhost")
        thief.client.set_cookie("vok_login", login_id, domain="vok.localhost")
        assert thief.client.get("/", base_url=PORTAL, headers={"Accept": "text/html"}).status_code == 303


def test_a_store_that_does_not_answer_refuses_logins_and_breaks_no_page():
    url = closed_port_url()
    with pytest.raises(TokenConfigError, match="does not answer"):
        create_demo({"DEMO_REDIS": url})  # it stops at start, unless started without its store
    with contextlib.closing(create_demo({"DEMO_REDIS": url, "VOK_TOKEN_STORE_REQUIRED": False})) as demo:
        browser = Browser(demo)
        assert browser.get(f"{PORTAL}/login").status_code == 200
        assert browser.login().status_code == 503
        assert browser.get(f"{APP1}/").status_code == 401


# -- 11 and the command ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("address", "warns"),
    [
        ("127.0.0.1", False),
        ("127.8.9.10", False),
        ("::1", False),
        ("[::1]", False),
        ("localhost", False),
        ("0.0.0.0", True),
        ("::", True),
        ("192.168.1.20", True),
        ("demo.example.org", True),
        ("", True),
    ],
)
def test_a_non_loopback_address_gets_a_warning(address, warns):
    warning = exposure_warning(address)
    assert (warning is not None) == warns
    if warns:
        assert "not a loopback address" in warning


def run_demo(*arguments, **environ):
    return subprocess.run(
        [sys.executable, "-m", "vok_token.demo", *arguments],
        env={
            **{k: v for k, v in os.environ.items() if not k.startswith("FLASK_")},
            "FLASK_DEMO_DB": os.environ["FLASK_DEMO_DB"],
            **environ,
        },
        capture_output=True,
        check=False,
        text=True,
        timeout=60,
    )


def test_the_command_warns_before_listening_on_a_non_loopback_address():
    # 192.0.2.1 is a documentation address, on no interface of this machine: the bind fails
    # after the warning, and no traffic leaves it.
    result = run_demo("--bind", "192.0.2.1", "--port", "0")
    assert "WARNING: --bind 192.0.2.1 is not a loopback address" in result.stderr
    assert result.returncode == 1 and "Cannot assign requested address" in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    ("environ", "error"),
    [
        ({"FLASK_VOK_TOKEN_KEYS": "short"}, "at least 64 bytes"),
        ({"FLASK_VOK_TOKEN_ACCESS_TOKEN_LIFETIME": "0"}, "at least 1"),
        ({"FLASK_VOK_TOKEN_ACESS_TOKEN_LIFETIME": "5"}, "did you mean VOK_TOKEN_ACCESS_TOKEN_LIFETIME"),
        ({"FLASK_DEMO_PASWORD": '"x"'}, "unknown setting DEMO_PASWORD"),
        ({"FLASK_DEMO_PASSWORD": "12345678"}, "DEMO_PASSWORD must be text"),
        ({"FLASK_DEMO_PASSWORD": "short"}, "at least 8 characters"),
        ({"FLASK_DEMO_LOGIN_ATTEMPTS": "0"}, "DEMO_LOGIN_ATTEMPTS must be a whole number"),
        ({"FLASK_DEMO_ROOT_DOMAIN": "vok.localhost/evil"}, "DEMO_ROOT_DOMAIN must be a DNS name"),
        ({"FLASK_DEMO_PORT": "0"}, "DEMO_PORT must be a whole number"),
        ({"FLASK_DEMO_PORT": "70000"}, "DEMO_PORT must be a port number"),
        ({"FLASK_VOK_TOKEN_CSRF_PROTECT": ""}, "CSRF_PROTECT must be True or False"),
        ({"FLASK_VOK_TOKEN_COOKIE_SECURE": ""}, "COOKIE_SECURE must be True or False"),
        ({"FLASK_DEMO_DB": "/dev/null/demo.db"}, "the database '/dev/null/demo.db' cannot be opened"),
        ({"FLASK_DEMO_DB": "7"}, "DEMO_DB must be text"),
        ({"FLASK_DEMO_REDIS": "http://user:hunter2@localhost/"}, "DEMO_REDIS must be a redis://"),
        ({"FLASK_DEMO_REDIS": "redis://:hunter2@localhost:notaport/0"}, "DEMO_REDIS: "),
    ],
)
def test_bad_settings_are_refused_with_a_reason(monkeypatch, environ, error):
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=error) as raised:
        create_demo()
    assert "hunter2" not in str(raised.value)  # a password in a URL is never repeated


WITHOUT_REDIS_PY = """
import sys
sys.modules["redis"] = None  # as where redis-py is not installed
from vok_token.demo import create_demo
create_demo({"DEMO_DB": sys.argv[1]}).close()
try:
    create_demo({"DEMO_DB": sys.argv[1], "DEMO_REDIS": "redis://127.0.0.1:1/0"})
except ValueError as error:
    print(error)
"""


def test_the_demo_needs_redis_py_only_on_redis(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", WITHOUT_REDIS_PY, str(tmp_path / "demo.db")],
        capture_output=True,
        check=False,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("DEMO_REDIS: RedisStore needs redis-py, which cannot be imported")


def test_settings_from_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("FLASK_VOK_TOKEN_KEYS", f"{KEY} {OLD_KEY}")
    monkeypatch.setenv("FLASK_VOK_TOKEN_ACCESS_TOKEN_LIFETIME", "5")
    monkeypatch.setenv("FLASK_DEMO_PASSWORD", "another password")
    with contextlib.closing(create_demo()) as demo:
        assert demo.keys == [KEY, OLD_KEY]
        assert demo.sites["app2"].config["VOK_TOKEN_ACCESS_TOKEN_LIFETIME"] == 5
        assert Browser(demo).login("alice", "another password").status_code == 200
    monkeypatch.delenv("FLASK_VOK_TOKEN_KEYS")
    with contextlib.closing(create_demo()) as demo:
        assert demo.keys == [KEY, OLD_KEY]  # without keys given, the database's ring
    monkeypatch.setenv("FLASK_DEMO_DB", str(tmp_path / "new.db"))
    with contextlib.closing(create_demo()) as demo:
        assert len(demo.keys) == 1 and len(demo.keys[0]) >= 64  # a new database: one random key


def test_the_command_mails_links_with_the_port_it_serves_on():
    """--port 0 picks a free port; the mailed link names it, not the port a requester wrote."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("FLASK_")}
    env["FLASK_DEMO_DB"] = os.environ["FLASK_DEMO_DB"]
    process = subprocess.Popen(
        [sys.executable, "-m", "vok_token.demo", "--port", "0"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in process.stdout], daemon=True)
    reader.start()

    def next_line(prefix):
        for _ in range(100):
            line = lines.get(timeout=30)
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no line starting {prefix!r}")

    try:
        port = re.match(r"vok-token demo on [\d.]+:(\d+),", next_line("vok-token demo on ")).group(1)
        connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
        connection.request(
            "POST",
            "/reset",
            body="user_id=alice",
            headers={
                "Host": "portal.vok.localhost:6666",
                "Content-Type": "application/x-www-form-urlencoded",
            },
        )
        assert connection.getresponse().status == 200
        connection.close()
        assert f": http://portal.vok.localhost:{port}/reset/confirm?token=" in next_line("mail to alice")
    finally:
        process.terminate()
        process.wait(timeout=30)
        reader.join(timeout=30)
        process.stdout.close()


def test_the_command_refuses_a_short_key_without_a_traceback():
    result = run_demo("--port", "0", FLASK_VOK_TOKEN_KEYS="short")
    assert result.returncode == 2 and "at least 64 bytes" in result.stderr
    assert "Traceback" not in result.stderr


# -- errors ---------------------------------------------------------------------------------------


def test_errors_show_a_message_and_flask_logs_the_exception(demo, browser, caplog):
    def fail():
        raise RuntimeError("secret internals")

    demo.sites["portal"].add_url_rule("/fail", view_func=fail)
    page = browser.get(f"{PORTAL}/fail")
    assert page.status_code == 500 and "Something went wrong" in text(page)
    assert "secret internals" not in text(page) and "Traceback" not in text(page)
    (record,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Exception on /fail [GET]" and record.exc_info[0] is RuntimeError
    assert browser.get(f"{APP1}/no-such-page").status_code == 404
    assert browser.get(f"{APP1}/logout").status_code == 405
