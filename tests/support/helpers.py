"""Helpers of many tests: reading tokens, header cookies and Set-Cookie headers, recording
the calls the class makes on a response, the token readers by kind, the sleeps of a
request, a hang detector and a poll until a condition holds."""

import base64
import contextlib
import json
import sys
import threading
import time
from unittest import mock

import pytest

from vok_token.store import StoreError
from vok_token.token import FlaskToken

#: The members a login adds to the ``token_info`` it is given: when it began, and when the
#: user gave their password.
LIFETIME_INFO = {"login_began": mock.ANY, "auth_time": mock.ANY}


def claims(token):
    """The claim set of a token as its JSON text holds it: member order kept, nothing verified."""
    return json.loads(claims_text(token))


def claims_text(token):
    segment = token.split(".")[1]
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)).decode()


@contextlib.contextmanager
def sleeps():
    """Where each call of ``time.sleep`` made in this thread inside the block came from
    (file:line), however the caller got hold of the function (a default argument, ``from
    time import sleep``): the profiler sees each call of the built-in itself."""
    slept = []
    sleep = time.sleep

    def watch(frame, event, argument):
        if event == "c_call" and argument is sleep:
            slept.append(f"{frame.f_code.co_filename}:{frame.f_lineno}")

    previous = sys.getprofile()
    sys.setprofile(watch)
    try:
        yield slept
    finally:
        sys.setprofile(previous)


class RecordingResponse:
    """Records set_cookie calls exactly as made: positional arguments and keywords in order."""

    def __init__(self):
        self.calls = []

    def set_cookie(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return "ignored"


def header_json(value):
    return base64.b64decode(value).decode()


def set_cookies(response):
    """The response's Set-Cookie headers as (name, value, attributes) with lower-case keys."""
    cookies = []
    for header in response.headers.getlist("Set-Cookie"):
        name_value, *attributes = header.split("; ")
        name, value = name_value.split("=", 1)
        parsed = {}
        for attribute in attributes:
            key, _, attribute_value = attribute.partition("=")
            parsed[key.lower()] = attribute_value
        cookies.append((name, value, parsed))
    return cookies


# The five token readers, by kind.
READERS = {
    "access": FlaskToken.parse_access_token,
    "refresh": FlaskToken.parse_refresh_token,
    "signal": FlaskToken.parse_refresh_signal,
    "confirm": FlaskToken.parse_confirm_token,
    "login": FlaskToken.parse_login_token,
}


# Header-token cookies that decode to a JSON object the class cannot encode again: text holding a
# lone surrogate, which json.loads makes of an escaped "\ud800" and UTF-8 cannot hold. Any host
# under the root domain can write them. Each would record a logout, were it a header at all.
UNENCODABLE_HEADERS = {
    name: base64.b64encode(text.encode()).decode()
    for name, text in {
        "lone-high": r'{"login": false, "x": "\ud800"}',
        "lone-low": r'{"login": false, "x": "a\udfffb"}',
        "reversed-pair": r'{"login": false, "x": "\udc00\ud800"}',
        "in-a-list": r'{"login": false, "root_menu": ["ok", "\ud83d"]}',
        "in-an-object": r'{"login": false, "root_menu": {"mail": {"title": "\udc00"}}}',
        "in-a-key": r'{"login": false, "root_menu": {"\ud800": 1}}',
        "deep": '{"login": false, "x": ' + "[" * 200 + r'"\ud800"' + "]" * 200 + "}",
    }.items()
}


def within(seconds, call, *args):
    """Runs `call(*args)` in a thread and fails the test if it has not returned within
    `seconds` (a hang detector, far above the store's timeout). Returns ("returned", result)
    or ("raised", exception)."""
    outcome = []

    def run():
        try:
            outcome.append(("returned", call(*args)))
        except Exception as error:  # noqa: BLE001  (the test looks at whatever was raised)
            outcome.append(("raised", error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=seconds)
    assert not thread.is_alive(), "the store hung"
    return outcome[0]


def eventually(condition, deadline, what="the condition", every=0.01):
    """Polls `condition` until it is true; a StoreError counts as not yet. Fails the test at
    the deadline (seconds)."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            if condition():
                return
        except StoreError:
            pass
        time.sleep(every)
    pytest.fail(f"{what} did not happen within {deadline} s")
