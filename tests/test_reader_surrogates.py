"""A token that is text but not encodable as UTF-8 is a bad token like any other.

Such text reaches an application whenever a token comes out of JSON: json.loads turns the
escape "\\ud800" into a lone surrogate. The readers give their empty results for it, as the
header readers give {}, instead of letting token.encode()'s UnicodeEncodeError through.
"""

import json

import pytest

from vok_token.token import FlaskToken

pytestmark = pytest.mark.usefixtures("keys", "request_context")

TOKENS = [json.loads('"\\ud800"'), "a.\udcff.b", "eyJhbGciOiJIUzUxMiJ9.\udc80.sig"]


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize(
    "reader, empty",
    [
        (FlaskToken.parse_token, {}),
        (FlaskToken.parse_access_token, ("", [], {}, {})),
        (FlaskToken.parse_refresh_token, ("", {})),
        (FlaskToken.parse_refresh_signal, ("", {})),
        (FlaskToken.parse_confirm_token, ("", {})),
        (FlaskToken.parse_login_token, ("", "", {})),
    ],
)
def test_a_token_with_a_lone_surrogate_gives_the_empty_result(reader, empty, token):
    assert reader(token) == empty


@pytest.mark.parametrize("token", TOKENS)
def test_header_readers_refuse_it(token):
    assert FlaskToken.get_root_header_token(token) == {}
    assert FlaskToken.get_app_header_token(token) == {}
