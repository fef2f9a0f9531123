"""The demo portal and its two applications, driven through Werkzeug's test client.

The client's cookie jar keeps Domain and Path as a browser does, so login state moves between
the sites only the way it would in a browser. Every value that comes from outside (form
fields, `next`, cookies, Host, Fetch-Metadata headers) also gets a hostile case here, tried as
an attacker on loopback would. tests/test_browser.py runs the main cycle in Chromium.
"""

import base64
import http.client
import json
import logging
import os
import queue
import re
import subprocess
import sys
import threading
from urllib.parse import parse_qs, urlsplit

import pytest
from support.helpers import claims_text, header_json
from support.model import KEY, OLD_KEY, header_value
from werkzeug.test import Client

import vok_token.demo.users
from vok_token.demo import create_demo
from vok_token.demo.__main__ import exposure_warning
from vok_token.demo.keyring import signed_with

PORTAL = "http://portal.vok.localhost:8000"
APP1 = "http://app1.vok.localhost:8000"
APP2 = "http://app2.vok.localhost:8000"
CROSS_SITE = [
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site"},  # a sibling under the root domain
    {"Origin": "http://evil.example"},  # a browser without Fetch Metadata
    {"Origin": "null"},
]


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
        domain = "vok.localhost" if name == "vok_root_header_token" else f"{site}.vok.localhost"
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
    return [mail.link for mail in demo.outbox.for_user(user_id)]


@pytest.fixture
def demo():
    return create_demo({"VOK_TOKEN_KEYS": [KEY, OLD_KEY], "VOK_TOKEN_ACCESS_TOKEN_LIFETIME": 60})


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
    assert ("GET", f"{PORTAL}/sso?app=app2&next=%2F%3Fx%3D1", 303) in browser.visited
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


def test_a_password_reset_ends_every_earlier_login(demo, browser):
    browser.login()
    browser.get(f"{APP1}/")
    other = Browser(demo, "127.0.0.2")
    other.post(f"{PORTAL}/reset", data={"user_id": "alice"})
    (link,) = mail_links(demo, "alice")
    token = parse_qs(urlsplit(link).query)["token"][0]
    new = {"token": token, "password": "a new password", "repeat": "a new password"}
    assert other.post(f"{PORTAL}/reset/confirm", data=new).status_code == 200

    # The portal's access token from before is still valid for its short life, but it cannot
    # hand the login on: the handoff carries the old session number.
    refused = browser.get(f"{APP2}/")
    assert refused.status_code == 400 and browser.cookie("vok_access_token", site="app2") is None
    for site, base in (("portal", PORTAL), ("app1", APP1)):
        browser.expire_access_token(site)
        response = browser.client.get("/auth/refresh?next=/", base_url=base)
        assert response.status_code in (303, 401) and "vok_access_token=ey" not in str(response.headers)
        assert browser.cookie("vok_refresh_token", site=site, path="/auth/refresh") is None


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


@pytest.mark.parametrize(
    "target",
    [
        "/\t/evil.example",
        "/\n/evil.example",
        "//evil.example/",
        "/\\evil.example",
        "https://evil.example/",
        "javascript:alert(1)",
        "/x\r\nSet-Cookie: a=b",
        "/" + "a" * 3000,
    ],
)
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


def test_a_handoff_token_works_once_whatever_its_spelling(browser):
    browser.login()
    link = browser.client.get("/sso?app=app1", base_url=PORTAL).headers["Location"]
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


@pytest.mark.parametrize("query", ["app=app9", "app=", "app=portal", "app=app1&next=//evil.example"])
def test_the_portal_hands_off_only_to_its_applications_and_paths(browser, query):
    browser.login()
    response = browser.client.get(f"/sso?{query}", base_url=PORTAL)
    if "next" in query:
        link = response.headers["Location"]
        assert link.startswith(f"{APP1}/sso/callback?")
        assert browser.get(link).url == f"{APP1}/"
    else:
        assert response.status_code == 400 and "Location" not in response.headers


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


@pytest.mark.parametrize("user", ["alice", "mallory"])
def test_every_login_checks_one_password_hash(demo, browser, monkeypatch, user):
    checked = []
    check = vok_token.demo.users.check_password_hash

    def recording(password_hash, password):
        checked.append(password_hash)
        return check(password_hash, password)

    monkeypatch.setattr(vok_token.demo.users, "check_password_hash", recording)
    assert browser.login(user, "wrong password").status_code == 401
    known = demo.users.get(user)
    assert checked == [known.password_hash if known else demo.users.dummy_hash]
    assert checked[0].startswith("scrypt:")  # the dummy costs what a real hash costs


def test_failed_logins_are_limited_per_user_name(demo):
    now = [1000.0]
    demo.limiter.clock = lambda: now[0]
    for number in range(5):
        assert Browser(demo, f"10.0.0.{number}").login("alice", "guess").status_code == 401
    locked = Browser(demo, "10.0.1.1").login("alice", "vok-demo")  # the right password, too late
    assert locked.status_code == 429 and "Too many failed logins" in text(locked)
    assert 1 <= int(locked.headers["Retry-After"]) <= 300
    assert Browser(demo, "10.0.1.1").login("bob", "vok-demo").status_code == 200  # others go on
    now[0] += 301
    assert Browser(demo, "10.0.1.1").login("alice", "vok-demo").status_code == 200


def test_failed_logins_are_limited_per_address(demo):
    now = [1000.0]
    demo.limiter.clock = lambda: now[0]
    guesser = Browser(demo, "10.0.0.9")
    for user in ("alice", "bob", "carol", "dave", "ALICE"):
        assert guesser.login(user, "guess").status_code == 401
    assert guesser.login("bob", "vok-demo").status_code == 429
    assert Browser(demo, "10.0.0.10").login("bob", "vok-demo").status_code == 200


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
        env={**{k: v for k, v in os.environ.items() if not k.startswith("FLASK_")}, **environ},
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
    ],
)
def test_bad_settings_are_refused_with_a_reason(monkeypatch, environ, error):
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=error):
        create_demo()


def test_settings_from_the_environment(monkeypatch):
    monkeypatch.setenv("FLASK_VOK_TOKEN_KEYS", f"{KEY} {OLD_KEY}")
    monkeypatch.setenv("FLASK_VOK_TOKEN_ACCESS_TOKEN_LIFETIME", "5")
    monkeypatch.setenv("FLASK_DEMO_PASSWORD", "another password")
    demo = create_demo()
    assert demo.keys == [KEY, OLD_KEY] and demo.sites["app2"].config["VOK_TOKEN_ACCESS_TOKEN_LIFETIME"] == 5
    assert Browser(demo).login("alice", "another password").status_code == 200
    monkeypatch.delenv("FLASK_VOK_TOKEN_KEYS")
    assert len(create_demo().keys[0]) >= 64  # one random key per run


def test_the_command_mails_links_with_the_port_it_serves_on():
    """--port 0 picks a free port; the mailed link names it, not the port a requester wrote."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("FLASK_")}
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
