"""The five issuers: claim sets, expiry and signing."""

import jwt
import pytest
import vok_engine
from support.helpers import claims, claims_text
from support.model import KEY, OLD_KEY

from vok_token.token import FlaskToken

pytestmark = pytest.mark.usefixtures("request_context")

ACL = vok_engine.Acl([["domain/*", "read"], ["user/*", "*"]])
PROFILE = {"nick_name": "Zoë", "roles": ["admin"]}


def issue(kind, owner=FlaskToken, token_info=None):
    """Issues a token of `kind` for user "u1"; returns the token."""
    info = {"session": 7} if token_info is None else token_info
    if kind == "access":
        return owner.generate_access_token("u1", ACL, PROFILE, info)
    if kind == "login":
        return owner.generate_login_token("u1", "hashed", info)
    return getattr(owner, f"generate_{kind}")("u1", info)


# kind: (name claim, lifetime, claim order)
KINDS = {
    "access": (
        "vok_access_token",
        3600,
        ["user_id", "name", "exp", "iss", "user_acl", "user_profile", "token_info"],
    ),
    "refresh_token": ("vok_refresh_token", 67108864, ["user_id", "name", "exp", "iss", "token_info"]),
    "refresh_signal": ("vok_refresh_signal", 67108864, ["user_id", "name", "exp", "iss", "token_info"]),
    "confirm_token": ("vok_confirm_token", 86400, ["user_id", "name", "exp", "iss", "token_info"]),
    "login": ("vok_password_reset_token", 3600, ["user_id", "name", "password", "exp", "iss", "token_info"]),
}


class FixedClock:
    """Stands in for the datetime class: now() is always the same instant."""

    def __init__(self, stamp):
        self.stamp = stamp

    def now(self):
        return self

    def timestamp(self):
        return self.stamp


@pytest.fixture
def clock(module, monkeypatch):
    def set_clock(stamp):
        monkeypatch.setattr(module, "datetime", FixedClock(stamp))

    return set_clock


@pytest.mark.parametrize("kind", KINDS)
def test_claim_sets_per_kind(keys, clock, kind):
    name, lifetime, order = KINDS[kind]
    clock(2_000_000_000.25)
    token = issue(kind)
    payload = claims(token)
    assert list(payload) == order
    assert payload["user_id"] == "u1"
    assert payload["name"] == name
    assert payload["iss"] == "vok_token"
    assert payload["exp"] == 2_000_000_000 + lifetime
    assert payload["token_info"] == {"session": 7}
    assert jwt.get_unverified_header(token)["alg"] == "HS512"
    assert FlaskToken.parse_token(token) == payload


def test_access_token_carries_acl_display_content_and_profile(keys):
    payload = claims(issue("access"))
    assert payload["user_acl"] == [["domain/*", "read"], ["user/*", "*"]]
    assert payload["user_profile"] == PROFILE


def test_password_reset_token_carries_the_hash(keys):
    assert claims(issue("login"))["password"] == "hashed"


@pytest.mark.parametrize(
    "stamp, exp",
    [
        (1000.4, 4600),
        (1000.6, 4601),
        (1000.5, 4600),  # exact half: to the even neighbour
        (1001.5, 4602),
        (999.5, 4600),
    ],
)
def test_exp_rounds_the_sum_half_to_even(keys, clock, stamp, exp):
    clock(stamp)
    token = issue("access")
    assert claims(token)["exp"] == exp
    assert f'"exp":{exp},' in claims_text(token)  # an integer in the JSON text


def test_a_fractional_lifetime_is_added_before_rounding(keys, clock):
    class HalfSecond(FlaskToken):
        CONFIRM_TOKEN_LIFETIME = 0.5

    clock(1000.0)
    assert claims(issue("confirm_token", HalfSecond))["exp"] == 1000
    clock(1001.0)
    assert claims(issue("confirm_token", HalfSecond))["exp"] == 1002


def test_exp_comes_from_the_real_clock_by_default(keys):
    import time

    before = round(time.time())
    exp = claims(issue("refresh_token"))["exp"]
    assert before + 67108864 <= exp <= round(time.time()) + 67108864


def test_refresh_signal_uses_the_refresh_lifetime_only(keys, clock):
    class Sub(FlaskToken):
        ACCESS_TOKEN_LIFETIME = 1
        CONFIRM_TOKEN_LIFETIME = 2
        REFRESH_TOKEN_LIFETIME = 300

    clock(1000.0)
    assert claims(issue("refresh_signal", Sub))["exp"] == 1300


def test_a_subclass_settings_apply_through_it_only(keys, clock):
    class Sub(FlaskToken):
        ACCESS_TOKEN_LIFETIME = 60
        ACCESS_TOKEN_NAME = "sub_access"
        ISSUER_ID = "sub_issuer"

    clock(1000.0)
    sub = claims(issue("access", Sub))
    base = claims(issue("access"))
    assert (sub["exp"], sub["name"], sub["iss"]) == (1060, "sub_access", "sub_issuer")
    assert (base["exp"], base["name"], base["iss"]) == (4600, "vok_access_token", "vok_token")


def test_token_info_stays_nested_whatever_it_holds(keys):
    info = {"exp": 1, "name": "mine", "user_id": "other"}
    payload = claims(issue("refresh_token", token_info=info))
    assert payload["token_info"] == info
    assert payload["name"] == "vok_refresh_token" and payload["user_id"] == "u1"
    assert claims(issue("confirm_token", token_info={}))["token_info"] == {}


def test_only_the_first_key_signs(keys):
    FlaskToken.keys = [KEY, OLD_KEY]
    token = issue("confirm_token")
    jwt.decode(token, KEY, algorithms=["HS512"])
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, OLD_KEY, algorithms=["HS512"])


class RecordingAcl:
    def __init__(self):
        self.calls = 0

    def get_display_data(self):
        self.calls += 1
        return {"content": ["x"]}


@pytest.mark.parametrize("kind", KINDS)
def test_an_empty_key_list_fails_every_issuer(keys, kind):
    FlaskToken.keys = []
    with pytest.raises(IndexError, match="^list index out of range$"):
        issue(kind)


def test_the_claim_set_is_built_before_the_key_is_read(keys):
    FlaskToken.keys = []
    acl = RecordingAcl()
    with pytest.raises(IndexError):
        FlaskToken.generate_access_token("u", acl, {}, {})
    assert acl.calls == 1


def test_encode_call_form(module, monkeypatch, keys):
    calls = []

    class RecordingJwt:
        @staticmethod
        def encode(*args, **kwargs):
            calls.append((args, kwargs))
            return object()

    monkeypatch.setattr(module, "jwt", RecordingJwt)
    info = {"a": 1}
    result = FlaskToken.generate_refresh_token("u", info)
    ((args, kwargs),) = calls
    assert len(args) == 2 and args[1] == KEY
    assert kwargs == {"algorithm": "HS512"}
    assert args[0]["token_info"] is info  # nested as it is, not copied
    assert type(result) is object  # the library's result, unchanged


@pytest.mark.parametrize(
    "acl, error",
    [
        (object(), AttributeError),
        (type("NoContent", (), {"get_display_data": lambda self: {}})(), KeyError),
    ],
)
def test_a_bad_acl_propagates(keys, acl, error):
    with pytest.raises(error):
        FlaskToken.generate_access_token("u", acl, {}, {})


def test_a_lifetime_that_is_not_a_number_raises_type_error(keys):
    class Broken(FlaskToken):
        LOGIN_TOKEN_LIFETIME = "3600"

    with pytest.raises(TypeError, match="unsupported operand"):
        issue("login", Broken)


def test_a_deleted_setting_raises_attribute_error(keys, monkeypatch):
    monkeypatch.delattr(FlaskToken, "ISSUER_ID")
    with pytest.raises(AttributeError, match="ISSUER_ID"):
        issue("refresh_signal")


def test_an_unserialisable_claim_raises_the_librarys_error(keys):
    with pytest.raises(TypeError):
        issue("confirm_token", token_info={"when": object()})
