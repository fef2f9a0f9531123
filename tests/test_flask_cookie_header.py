"""The extension's own cookies, read from the raw Cookie header by a strict rule, against
headers a sibling host's page can make a browser send: a cookie sandwich (``a="`` before the
site's cookies, ``z="`` after, which Werkzeug reads as one quoted value), quoted tokens,
names without values, names in another case, thousands of parts.

A portal and app1 of example.org (tests/test_logins.py) answer each header through their WSGI
entry; a copied refresh token shows whether a logout held.
"""

import base64
import json

import pytest
from test_logins import ACCESS, MARKER, PORTAL, REFRESH, ROOT, SIGNAL, Sites
from werkzeug.http import parse_cookie
from werkzeug.test import Client

from vok_token.flask.cookie_header import parse_cookie_header
from vok_token.store import MemoryStore

# -- the rule --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("header", "cookies"),
    [
        ('a="; b=1; z="', {"a": ['"'], "b": ["1"], "z": ['"']}),
        ('a="x; b=1; z=y"', {"a": ['"x'], "b": ["1"], "z": ['y"']}),
        ("a=b=c==; d==", {"a": ["b=c=="], "d": ["="]}),
        ("=; =x; ==y; b; ;;; c=1", {"c": ["1"]}),
        (" \ta \t= \t1 \t;b=  2 3  ", {"a": ["1"], "b": ["2 3"]}),
        ("a=1; A=2; a=3", {"a": ["1", "3"], "A": ["2"]}),
        ("a=\x00; b\r\n=2", {"a": ["\x00"], "b\r\n": ["2"]}),
        ("", {}),
    ],
    ids=["sandwich", "quotes inside", "equals signs", "no names", "blanks", "case", "controls", "empty"],
)
def test_a_cookie_header_splits_on_every_semicolon(header, cookies):
    assert parse_cookie_header(header) == cookies


def test_werkzeug_reads_a_sandwich_as_one_cookie():
    """Why the extension reads its own cookies itself: Werkzeug's reading of the sandwich."""
    assert list(parse_cookie('a="; vok_login=x; vok_access_token=y; z="').keys()) == ["a"]


# -- hostile headers through real sites --------------------------------------------------------


@pytest.fixture
def sites():
    return Sites(STORE=MemoryStore())


def own_cookies(browser):
    """The cookies the browser holds for the portal, in the order it sends them."""
    return {name: browser.cookie(name).value for name in (ACCESS, SIGNAL, REFRESH, ROOT, MARKER)}


def joined(cookies):
    return "; ".join(f"{name}={value}" for name, value in cookies.items())


@pytest.fixture
def values(sites):
    """Alice's cookies at the portal, and bob's, another user of the same sites."""
    alice, bob = sites.browser(), sites.browser()
    alice.login("alice")
    bob.login("bob")
    own, other = own_cookies(alice), own_cookies(bob)
    return {
        "own": joined(own),
        "access": own[ACCESS],
        "refresh": own[REFRESH],
        "marker": own[MARKER],
        "bob_access": other[ACCESS],
        "bob_refresh": other[REFRESH],
        "bob_marker": other[MARKER],
        "ACCESS": ACCESS,
        "REFRESH": REFRESH,
        "MARKER": MARKER,
        "ROOT": ROOT,
    }


ALICE, REFUSED = (200, "alice"), (401, None)
# A Cookie header (a format of the values above), and the answer of a page that needs a login.
HOSTILE = {
    "sandwich": ('a="; {own}; z="', ALICE),
    "sandwich, text beside the quotes": ('a="x; {own}; z=y"', ALICE),
    "sandwich, escaped quote": ('a="\\"; {own}; z=\\""', ALICE),
    "sandwich of the token names": ('{MARKER}="; {ACCESS}="; {REFRESH}="; {own}; z="', REFUSED),
    "sandwich hiding the browser's, another user's after": (
        'a="; {own}; z="; {ACCESS}={bob_access}; {MARKER}={bob_marker}',
        ALICE,
    ),
    "sandwich hiding a second token of the browser's": (
        '{ACCESS}={bob_access}; a="; {ACCESS}={access}; z="; {MARKER}={bob_marker}',
        REFUSED,
    ),
    "quoted token": ('{ACCESS}="{access}"; {MARKER}={marker}', REFUSED),
    "quoted marker": ('{ACCESS}={access}; {MARKER}="{marker}"', REFUSED),
    "equals sign after the token": ("{ACCESS}={access}=; {MARKER}={marker}", REFUSED),
    "equals sign after the marker": ("{ACCESS}={access}; {MARKER}={marker}=", REFUSED),
    "equals signs elsewhere": ("x=a=b; ==; {own}; y==", ALICE),
    "empty names": ("=; ={ACCESS}={bob_access}; ={MARKER}={bob_marker}; {own}", ALICE),
    "names without values": ("{ACCESS}; {MARKER}; {own}", ALICE),
    "empty token": ("{ACCESS}=; {MARKER}={marker}", REFUSED),
    "many semicolons": (";" * 20_000 + "{own}" + ";" * 20_000, ALICE),
    "many cookies": ("a=b; " * 5_000 + "{own}", ALICE),
    "very long value": ("junk=" + "x" * 200_000 + "; {own}", ALICE),
    "NUL in the token": ("{ACCESS}={access}\x00; {MARKER}={marker}", REFUSED),
    "NUL in a name": ("{ACCESS}\x00={bob_access}; {MARKER}\x00={bob_marker}; {own}", ALICE),
    "CR LF in the token": ("{ACCESS}={access}\r\n; {MARKER}={marker}", REFUSED),
    "CR LF before a name": ("\r\n{ACCESS}={bob_access}; {own}", ALICE),
    "names in another case": ("VOK_ACCESS_TOKEN={bob_access}; VOK_LOGIN={bob_marker}; {own}", ALICE),
    "marker in another case": ("{ACCESS}={access}; Vok_Login={marker}", REFUSED),
    "blanks around names and values": (" \t{ACCESS} = {access} \t;\t{MARKER}\t=  {marker}  ", ALICE),
    "marker twice, the browser's first": ("{own}; {MARKER}={marker}", ALICE),
    "marker twice, another first": ("{MARKER}={bob_marker}; {own}", REFUSED),
    "access token twice": ("{ACCESS}={bob_access}; {own}", ALICE),  # renewed from the refresh token
    "refresh token twice": ("{REFRESH}={bob_refresh}; {REFRESH}={refresh}; {MARKER}={marker}", REFUSED),
    "non-ASCII after the token": ("{ACCESS}={access}\xe9; {MARKER}={marker}", REFUSED),
}


@pytest.mark.parametrize(("header", "answer"), HOSTILE.values(), ids=HOSTILE.keys())
def test_a_hostile_cookie_header_gives_the_right_user_or_a_refusal(sites, values, header, answer):
    client = Client(sites, use_cookies=False)
    # Straight into the environ, as a server hands the header over: a test client's headers
    # refuse CR and LF, which a front server may pass on inside one header.
    response = client.get(
        "/private", base_url=PORTAL, environ_overrides={"HTTP_COOKIE": header.format(**values)}
    )
    status, user = answer
    assert response.status_code == status
    if user is not None:
        assert response.text == user


# -- the sandwich hides no logout -----------------------------------------------------------------

SANDWICHES = [('a="', 'z="'), ('a="x', 'z=y"'), (f'{MARKER}="', 'z="'), (f'{ACCESS}="', f'{MARKER}="')]


@pytest.mark.parametrize(("before", "after"), SANDWICHES, ids=["quotes", "text", "marker", "names"])
def test_a_cookie_sandwich_hides_no_logout(before, after):
    """A sibling host's page writes ``a="`` on the logout's path and ``z="`` on "/": the browser
    sends them around its own cookies. The logout records the browser's login all the same, so
    a copy of its refresh token is refused afterwards."""
    store = MemoryStore()
    sites = Sites(STORE=store)
    victim, thief = sites.browser(), sites.browser()
    victim.login("alice")
    login_id = victim.cookie(MARKER).value
    for name in (REFRESH, MARKER):
        thief.set(name, victim.cookie(name).value)
    assert thief.get(PORTAL, "/private").text == "alice"
    header = f"{before}; {joined(own_cookies(victim))}; {after}"
    client = Client(sites, use_cookies=False)
    assert client.post("/logout", base_url=PORTAL, headers={"Cookie": header}).status_code == 200
    assert store.contains(f"revoked:{login_id}")
    thief.drop("vok_access_token")
    assert thief.get(PORTAL, "/private").status_code == 401


# -- the root header counts as the strict reading sees it ----------------------------------------


def logged_out_root(browser):
    header = json.loads(base64.b64decode(browser.cookie(ROOT).value))
    return base64.b64encode(json.dumps({**header, "login": False}).encode()).decode()


def test_a_logout_recorded_in_a_root_header_that_werkzeug_cannot_see_counts(sites):
    """Werkzeug reads the root header into a quoted value; the class's readers see it too."""
    browser = sites.browser()
    browser.login("alice")
    own = own_cookies(browser)
    del own[ROOT]
    header = f'a="; {ROOT}={logged_out_root(browser)}; z="; {joined(own)}'
    assert ROOT not in parse_cookie(header)
    client = Client(sites, use_cookies=False)
    assert client.get("/private", base_url=PORTAL, headers={"Cookie": header}).status_code == 401
    assert client.get("/private", base_url=PORTAL, headers={"Cookie": joined(own)}).text == "alice"


def test_a_root_header_only_werkzeug_can_read_is_none(sites):
    """Werkzeug takes the backslash escapes of a quoted value out; the strict reading keeps
    them, and the root header does not decode: no header, so no logout."""
    browser = sites.browser()
    browser.login("alice")
    own = own_cookies(browser)
    escaped = '"' + "".join(f"\\{ord(char):03o}" for char in logged_out_root(browser)) + '"'
    own[ROOT] = escaped
    header = joined(own)
    assert parse_cookie(header)[ROOT] == logged_out_root(browser)
    client = Client(sites, use_cookies=False)
    assert client.get("/private", base_url=PORTAL, headers={"Cookie": header}).text == "alice"
