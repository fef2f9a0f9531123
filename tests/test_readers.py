"""The five token readers: results, the logged-out check, cookies and the token_info merge."""

import time
import typing

import jwt
import pytest
import vok_engine
from support.helpers import READERS, UNENCODABLE_HEADERS
from support.model import EMPTY, KEY, header_value
from support.model import KIND_NAMES as NAMES

from vok_token.token import FlaskToken

ACL = vok_engine.Acl([["domain/*", "read"], ["user/*", "*"]])
PROFILE = {"nick_name": "Zoë"}


def issue(kind, token_info=None):
    info = {"sid": 1} if token_info is None else token_info
    return {
        "access": lambda: FlaskToken.generate_access_token("u1", ACL, PROFILE, info),
        "refresh": lambda: FlaskToken.generate_refresh_token("u1", info),
        "signal": lambda: FlaskToken.generate_refresh_signal("u1", info),
        "confirm": lambda: FlaskToken.generate_confirm_token("u1", info),
        "login": lambda: FlaskToken.generate_login_token("u1", "hash", info),
    }[kind]()


COOKIE_READERS = ["access", "refresh", "signal"]


def claims_of(token):
    return jwt.decode(token, KEY, algorithms=["HS512"])


@pytest.mark.parametrize("kind", READERS)
def test_round_trip(keys, request_with, kind):
    request_with()
    token = issue(kind)
    exp = claims_of(token)["exp"]
    merged = {"sid": 1, "name": NAMES[kind], "exp": exp, "iss": "vok_token"}
    expected = {
        "access": ("u1", ACL, PROFILE, merged),
        "refresh": ("u1", merged),
        "signal": ("u1", merged),
        "confirm": ("u1", merged),
        "login": (
            "u1",
            "hash",
            {"sid": 1, "name": NAMES[kind], "password": "hash", "exp": exp, "iss": "vok_token"},
        ),
    }[kind]
    result = READERS[kind](token)
    assert type(result) is tuple and result == expected
    assert list(result[-1]) == list(expected[-1])  # merge order: embedded first, then claims


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("token_kind", READERS)
def test_a_token_of_another_kind_gives_the_empty_result(keys, request_with, reader, token_kind):
    request_with()
    result = READERS[reader](issue(token_kind))
    if reader == token_kind:
        assert result != EMPTY[reader]
    else:
        assert result == EMPTY[reader]


@pytest.mark.parametrize("kind", COOKIE_READERS)
def test_cookie_readers_take_the_token_from_their_cookie(keys, request_with, kind):
    request_with(**{NAMES[kind]: issue(kind)})
    assert READERS[kind]()[0] == "u1"
    assert READERS[kind]("")[0] == "u1"  # an empty argument is no argument


@pytest.mark.parametrize("kind", COOKIE_READERS)
def test_a_missing_cookie_gives_new_empty_results(keys, request_with, kind):
    request_with()
    first, second = READERS[kind](), READERS[kind]()
    assert first == second == EMPTY[kind]
    first[-1]["changed"] = True
    if kind == "access":
        first[1].append("changed")
    assert READERS[kind]() == EMPTY[kind]


@pytest.mark.parametrize("kind", ["confirm", "login"])
@pytest.mark.parametrize("token", [None, ""])
def test_confirm_and_login_readers_never_touch_the_request(keys, kind, token):
    # No request context here: reading a cookie would raise.
    assert READERS[kind](token) == EMPTY[kind]
    assert READERS[kind](issue(kind))[0] == "u1"


@pytest.mark.parametrize(
    "login, logged_out",
    [
        (False, True),
        (None, True),
        (0, True),
        ("", True),
        ([], True),
        ({}, True),
        (True, False),
        ("false", False),
        (1, False),
        ([0], False),
    ],
)
def test_the_root_header_login_flag(keys, request_with, login, logged_out):
    request_with(vok_root_header_token=header_value({"login": login, "root_menu": {}}))
    for kind in READERS:
        result = READERS[kind](issue(kind))  # passed explicitly
        if logged_out and kind in COOKIE_READERS:
            assert result == EMPTY[kind]
        else:
            assert result[0] == "u1"


NOT_OBJECTS = [[1], [{"login": False}], "x", 1, True, [], None]


@pytest.mark.parametrize(
    "root_header",
    [None, "e30=", header_value({"root_menu": {}}), "%%bad%%"]
    + [header_value(value) for value in NOT_OBJECTS]
    + [pytest.param(value, id=name) for name, value in UNENCODABLE_HEADERS.items()],
)
def test_no_usable_root_header_means_logged_in(keys, request_with, root_header):
    if root_header is None:
        request_with()
    else:
        request_with(vok_root_header_token=root_header)
    for kind in COOKIE_READERS:
        assert READERS[kind](issue(kind))[0] == "u1"


def test_a_logout_skips_verification(keys, request_with, monkeypatch):
    request_with(vok_root_header_token=header_value({"login": False}))

    def never(cls, token):
        raise AssertionError("parse_token called")

    monkeypatch.setattr(FlaskToken, "parse_token", classmethod(never))
    for kind in COOKIE_READERS:
        assert READERS[kind]("anything") == EMPTY[kind]


def test_cookie_readers_need_a_request(keys):
    with pytest.raises(RuntimeError, match="outside of request context"):
        FlaskToken.parse_refresh_token(issue("refresh"))


def signed(claims):
    return jwt.encode({"exp": int(time.time()) + 600, **claims}, KEY, algorithm="HS512")


def test_token_info_merge_rules(keys, request_with):
    request_with()
    token = signed(
        {
            "name": "vok_refresh_token",
            "user_id": "u1",
            "extra": "claim",
            "token_info": {"exp": "embedded", "user_id": "inside", "kept": 1},
        }
    )
    user_id, info = FlaskToken.parse_refresh_token(token)
    assert user_id == "u1"
    exp = claims_of(token)["exp"]
    # Existing keys keep their place, claims overwrite them, new claims follow in order,
    # and nothing embedded is removed, even an entry named like a left-out claim.
    assert list(info.items()) == [
        ("exp", exp),
        ("user_id", "inside"),
        ("kept", 1),
        ("name", "vok_refresh_token"),
        ("extra", "claim"),
    ]


def test_access_token_without_optional_claims(keys, request_with, module, monkeypatch):
    request_with()
    calls = []

    class RecordingAcl:
        @classmethod
        def from_display(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return "acl"

    monkeypatch.setattr(module, "Acl", RecordingAcl)
    result = FlaskToken.parse_access_token(signed({"name": "vok_access_token"}))
    assert result[:3] == ("", "acl", {})
    assert calls[-1] == ((), {"content": []})
    FlaskToken.parse_access_token(issue("access"))
    assert calls[-1] == ((), {"content": [["domain/*", "read"], ["user/*", "*"]]})


def test_a_token_info_that_is_not_an_object_propagates(keys, request_with):
    request_with()
    with pytest.raises(AttributeError):
        FlaskToken.parse_confirm_token(signed({"name": "vok_confirm_token", "token_info": [1]}))


def test_a_changed_kind_setting_refuses_older_tokens(keys, request_with, monkeypatch):
    request_with()
    token = issue("access")
    monkeypatch.setattr(FlaskToken, "ACCESS_TOKEN_NAME", "renamed")
    assert FlaskToken.parse_access_token(token) == EMPTY["access"]
    assert FlaskToken.parse_access_token(issue("access"))[0] == "u1"


def test_readers_go_through_cls(keys, request_with):
    request_with()
    seen = []

    class Sub(FlaskToken):
        @classmethod
        def parse_token(cls, token):
            seen.append(token)
            return {"name": "vok_refresh_signal", "user_id": "from-sub"}

        @classmethod
        def get_root_header_token(cls, header_token=""):
            return {"login": True}

    assert Sub.parse_refresh_signal("t") == ("from-sub", {"name": "vok_refresh_signal"})
    assert seen == ["t"]


def test_an_acl_error_propagates(keys, request_with, module, monkeypatch):
    request_with()

    class Broken:
        @classmethod
        def from_display(cls, content):
            raise ValueError("bad acl")

    monkeypatch.setattr(module, "Acl", Broken)
    with pytest.raises(ValueError, match="bad acl"):
        FlaskToken.parse_access_token(issue("access"))


class Recording(dict):
    """A dict subclass that records which of its methods the readers call."""

    calls: typing.ClassVar[list[tuple[str, ...]]] = []

    def get(self, key, default=None):
        self.calls.append(("get", key))
        return super().get(key, default)

    def pop(self, key, default=None):
        self.calls.append(("pop", key))
        return super().pop(key, default)

    def items(self):
        self.calls.append(("items",))
        return super().items()

    def update(self, other):
        self.calls.append(("update",))
        super().update(other)


def test_a_mapping_other_than_dict_is_used_through_its_methods(keys, request_with):
    request_with()
    Recording.calls = []

    class Sub(FlaskToken):
        @classmethod
        def parse_token(cls, token):
            info = Recording(sid=1)
            return Recording(user_id="u1", name="vok_confirm_token", exp=5, token_info=info)

        @classmethod
        def get_root_header_token(cls, header_token=""):
            return Recording(login=True)

    assert Sub.parse_confirm_token("t") == ("u1", {"sid": 1, "name": "vok_confirm_token", "exp": 5})
    assert Recording.calls == [
        ("get", "name"),
        ("pop", "token_info"),
        ("items",),
        ("update",),
        ("get", "user_id"),
    ]
    Recording.calls = []
    assert Sub.parse_refresh_signal("t") == ("", {})  # another kind
    assert Recording.calls == [("get", "login"), ("get", "name")]
