"""Readers fed arbitrary input raise nothing but the errors they are documented to raise."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vok_token.token import FlaskToken

pytestmark = pytest.mark.usefixtures("request_context", "keys")

FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])

EMPTY_RESULTS = [("", [], {}, {}), ("", {}), ("", "", {})]
BASE64_ISH = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=!"
READERS = [
    FlaskToken.parse_access_token,
    FlaskToken.parse_refresh_token,
    FlaskToken.parse_refresh_signal,
    FlaskToken.parse_confirm_token,
    FlaskToken.parse_login_token,
]


@FUZZ
@given(value=st.one_of(st.text(), st.binary(), st.text(alphabet=BASE64_ISH)))
def test_header_readers_never_raise(value):
    for reader in (FlaskToken.get_root_header_token, FlaskToken.get_app_header_token):
        reader(value)


@FUZZ
@given(token=st.text())
def test_token_readers_give_empty_results_for_random_text(token):
    for reader in READERS:
        assert reader(token) in EMPTY_RESULTS
    assert FlaskToken.parse_token(token) == {}


@FUZZ
@given(token=st.binary())
def test_token_readers_refuse_bytes_as_documented(token):
    for reader in READERS:
        if token:
            with pytest.raises(AttributeError):  # a truthy token must be text
                reader(token)
        else:
            assert reader(token) in EMPTY_RESULTS
