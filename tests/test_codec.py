"""parse_token: verification against the rotating key list."""

import base64
import hashlib
import hmac
import time

import jwt
import pytest
from support.model import KEY, OLD_KEY, OTHER_KEY

from vok_token.token import FlaskToken

pytestmark = pytest.mark.usefixtures("request_context")


def signed(claims, key=KEY, algorithm="HS512"):
    return jwt.encode(claims, key, algorithm=algorithm)


def later():
    return int(time.time()) + 600


def handmade_token(header_json, payload_json, key=KEY):
    """A token whose JSON texts are given verbatim, signed with HS512 under `key`."""

    def b64(raw):
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    signing_input = f"{b64(header_json)}.{b64(payload_json)}"
    signature = hmac.new(key.encode(), signing_input.encode(), hashlib.sha512).digest()
    return f"{signing_input}.{b64(signature)}"


def test_a_verified_token_gives_its_claims_as_decoded(keys):
    claims = {"user_id": "u", "exp": later(), "extra": [1, {"x": None}]}
    assert FlaskToken.parse_token(signed(claims)) == claims


def test_rotation_first_key_signs_every_key_verifies(keys):
    FlaskToken.keys = [KEY, OLD_KEY]
    old_token = signed({"user_id": "old", "exp": later()}, OLD_KEY)
    assert FlaskToken.parse_token(old_token)["user_id"] == "old"

    new_token = FlaskToken.generate_refresh_token("new", {})
    assert jwt.decode(new_token, KEY, algorithms=["HS512"])["user_id"] == "new"
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(new_token, OLD_KEY, algorithms=["HS512"])


@pytest.mark.parametrize(
    "token",
    [
        pytest.param(signed({"user_id": "u", "exp": int(time.time()) - 10}), id="expired"),
        pytest.param(signed({"user_id": "u"}), id="no-exp"),
        pytest.param(signed({"user_id": "u", "exp": later()}, algorithm="HS256"), id="hs256"),
        pytest.param(signed({"user_id": "u", "exp": later()}, OTHER_KEY), id="unlisted-key"),
        pytest.param("not-a-token", id="garbage"),
        pytest.param("a.b.c", id="bad-segments"),
        pytest.param(
            handmade_token(b'{"alg":"HS512","x":' + b"[" * 50000 + b"]" * 50000 + b"}", b'{"exp":1}'),
            id="deep-header",
        ),
        pytest.param(
            handmade_token(
                b'{"alg":"HS512","typ":"JWT"}',
                b'{"exp":9999999999,"x":' + b"[" * 50000 + b"]" * 50000 + b"}",
            ),
            id="deep-payload",
        ),
    ],
)
def test_a_token_no_key_accepts_gives_a_new_empty_dict(keys, token):
    FlaskToken.keys = [OLD_KEY, KEY]
    first, second = FlaskToken.parse_token(token), FlaskToken.parse_token(token)
    assert first == second == {}
    assert first is not second


@pytest.mark.parametrize("token", [None, "", 0, [], b""])
def test_a_falsy_token_is_not_decoded(module, monkeypatch, keys, token):
    monkeypatch.delattr(module, "jwt")  # never reached
    assert FlaskToken.parse_token(token) == {}


def test_an_empty_key_list_reads_every_token_as_wrong(keys):
    token = signed({"exp": later()})
    FlaskToken.keys = []
    assert FlaskToken.parse_token(token) == {}
    assert FlaskToken.parse_token(b"bytes") == {}  # no key, so nothing asks for encode()


def test_a_truthy_token_without_encode_raises_attribute_error(keys):
    with pytest.raises(AttributeError):
        FlaskToken.parse_token(b"bytes are not text")


class RecordingJwt:
    """Stands in for the jwt module to record the exact decode calls."""

    PyJWTError = jwt.PyJWTError

    def __init__(self, outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def decode(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        # Spoil what we were given: later calls must get fresh objects.
        kwargs["algorithms"].append("none")
        kwargs["options"]["require"].clear()
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


def test_decode_call_form_and_fresh_options(module, monkeypatch, keys):
    FlaskToken.keys = ["k1", "k2", "k3"]
    fake = RecordingJwt([jwt.InvalidSignatureError("no"), jwt.ExpiredSignatureError("old"), "claims"])
    monkeypatch.setattr(module, "jwt", fake)
    assert FlaskToken.parse_token("tok") == "claims"  # returned as the library gave it
    for (args, kwargs), key in zip(fake.calls, ["k1", "k2", "k3"]):
        assert args == (b"tok", key)
        assert kwargs == {"algorithms": ["HS512", "none"], "options": {"require": []}}
    assert len(fake.calls) == 3


def test_the_first_key_that_verifies_ends_the_search(module, monkeypatch, keys):
    FlaskToken.keys = ["k1", "k2"]
    fake = RecordingJwt([{"first": 1}, {"second": 2}])
    monkeypatch.setattr(module, "jwt", fake)
    assert FlaskToken.parse_token("tok") == {"first": 1}
    assert len(fake.calls) == 1


def test_errors_not_from_the_jwt_library_propagate_unchanged(module, monkeypatch, keys):
    FlaskToken.keys = ["k1", "k2"]
    failure = ValueError("not a token problem")
    fake = RecordingJwt([failure])
    monkeypatch.setattr(module, "jwt", fake)
    with pytest.raises(ValueError) as raised:
        FlaskToken.parse_token("tok")
    assert raised.value is failure
    assert len(fake.calls) == 1


def test_a_tuple_of_error_classes_is_honoured(module, monkeypatch, keys):
    FlaskToken.keys = ["k1", "k2"]
    fake = RecordingJwt([KeyError("k1"), {"ok": True}])
    fake.PyJWTError = (LookupError, jwt.PyJWTError)
    monkeypatch.setattr(module, "jwt", fake)
    assert FlaskToken.parse_token("tok") == {"ok": True}


def test_an_unusable_key_propagates_the_library_error(keys):
    FlaskToken.keys = [12345]
    with pytest.raises(TypeError):
        FlaskToken.parse_token(signed({"exp": later()}))


def test_the_error_handler_does_not_leak_into_later_exceptions(keys):
    FlaskToken.keys = [OTHER_KEY, KEY]
    FlaskToken.parse_token(signed({"exp": later()}))
    try:
        raise RuntimeError("after")
    except RuntimeError as error:
        assert error.__context__ is None


def test_a_key_list_replaced_meanwhile_is_not_read_twice(module, monkeypatch, keys):
    FlaskToken.keys = ["k1", "k2"]

    class Swapping(RecordingJwt):
        def decode(self, *args, **kwargs):
            FlaskToken.keys = ["other"]
            return super().decode(*args, **kwargs)

    fake = Swapping([jwt.DecodeError("x"), {"second": 2}])
    monkeypatch.setattr(module, "jwt", fake)
    assert FlaskToken.parse_token("tok") == {"second": 2}
    assert [args[1] for args, _ in fake.calls] == ["k1", "k2"]


def test_the_key_list_is_iterated_once(keys):
    calls = []

    class Resuming:
        """An iterator that would yield again after saying it is done."""

        def __iter__(self):
            return self

        def __next__(self):
            calls.append(len(calls))
            if len(calls) == 2:
                raise StopIteration
            return OTHER_KEY if len(calls) == 1 else KEY

    FlaskToken.keys = Resuming()
    assert FlaskToken.parse_token(signed({"exp": later()})) == {}
    assert calls == [0, 1]


def test_no_handled_exception_lingers_in_a_generator(keys):
    def generator():
        FlaskToken.parse_token("x.y.z")  # every key fails
        yield
        try:
            raise ValueError("inside")
        except ValueError as error:
            yield error

    steps = generator()
    try:
        raise KeyError("outer")
    except KeyError:
        next(steps)
    assert next(steps).__context__ is None
