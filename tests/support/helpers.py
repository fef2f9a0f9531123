"""Helpers of many tests: reading tokens, header cookies and Set-Cookie headers, recording
the calls the class makes on a response, and the token readers by kind."""

import base64
import json

from vok_token.token import FlaskToken


def claims(token):
    """The claim set of a token as its JSON text holds it: member order kept, nothing verified."""
    return json.loads(claims_text(token))


def claims_text(token):
    segment = token.split(".")[1]
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)).decode()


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
