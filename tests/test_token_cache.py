"""Verified tokens remembered (vok_token.flask.token_cache): an app's token class with the
cache answers every token as the same class without it, at every instant and key ring."""

import base64
import contextlib
import hashlib
import hmac
import inspect
import multiprocessing
import random
import sys
import threading
import warnings
from datetime import datetime

import flask
import jwt
import jwt.api_jwt
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.model import KEY, OLD_KEY, OTHER_KEY
from vok_engine import Acl

from vok_token.flask import TokenConfigError, TokenManager, current_user, login_required
from vok_token.flask.token_cache import VerifiedTokens, verified_tokens
from vok_token.store import MemoryStore
from vok_token.token import FlaskToken

NEW_KEY = "signing-key-0002-" + "n" * 64
#: The frozen clock's starting point (January 2027); every exp is near it.
T0 = 1_800_000_000


def token_class(size=64, keys=(KEY,)):
    """The token class of a new app, with ``VOK_TOKEN_VERIFIED_CACHE_SIZE = size``."""
    app = flask.Flask("vok_token_cache_tests")
    app.config.update(
        TESTING=True, VOK_TOKEN_KEYS=list(keys), VOK_TOKEN_STORE=None, VOK_TOKEN_VERIFIED_CACHE_SIZE=size
    )
    return TokenManager(app).token_class


def signed(key=KEY, exp=T0 + 3600, **claims):
    """An HS512 token of ``claims`` with ``exp`` (none where it is None)."""
    if exp is not None:
        claims["exp"] = exp
    return jwt.encode(claims, key, algorithm="HS512")


def access_claims(user="alice", exp=T0 + 3600):
    return {
        "user_id": user,
        "name": "vok_access_token",
        "exp": exp,
        "user_acl": [["mail/*", "read"], ["user/*", "*"]],
        "user_profile": {"nick_name": user.title(), "tags": ["a", {"b": [1, 2.5, None, True]}]},
        "token_info": {"login_id": "L" * 22, "session": 1, "nested": {"deep": [{"x": "y"}]}},
    }


def same_class_pair(size=64):
    """The cached class and the class without the cache, sharing one key list object."""
    cached, plain = token_class(size), token_class(0)
    plain.keys = cached.keys
    return cached, plain


class Clock:
    """PyJWT's clock, frozen at ``now`` (seconds, fractions kept) until moved."""

    def __init__(self, now):
        self.now = now
        clock = self

        class Frozen(datetime):
            @classmethod
            def now(cls, tz=None):
                return datetime.fromtimestamp(clock.now, tz)

        self.datetime = Frozen


@contextlib.contextmanager
def frozen_clock(now=T0):
    clock = Clock(now)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(jwt.api_jwt, "datetime", clock.datetime)
        yield clock


@pytest.fixture
def clock():
    with frozen_clock() as frozen:
        yield frozen


@pytest.fixture
def pair(clock):
    return same_class_pair()


def outcome(call, *args):
    """What a call gave, or the type and text of what it raised."""
    try:
        return ("returned", call(*args))
    except Exception as error:  # noqa: BLE001  (compared as given)
        return ("raised", type(error), str(error))


# -- answers as the class's -------------------------------------------------------------------


def test_a_hit_gives_the_class_answer_without_pyjwt(pair, module, monkeypatch):
    cached, plain = pair
    token = signed(**access_claims())
    assert cached.parse_token(token) == plain.parse_token(token) == access_claims()
    assert verified_tokens(cached).tokens() == [token]
    monkeypatch.delattr(module, "jwt")  # a miss would raise NameError now
    assert cached.parse_token(token) == access_claims()
    with pytest.raises(NameError):
        plain.parse_token(token)


def test_the_method_reads_as_the_class_method(pair):
    cached, plain = pair
    assert inspect.signature(cached.parse_token) == inspect.signature(plain.parse_token)
    assert cached.parse_token.__doc__ == FlaskToken.parse_token.__doc__
    assert cached.parse_token.__name__ == "parse_token"


def test_size_zero_leaves_the_class_method():
    plain = token_class(0)
    assert "parse_token" not in vars(plain)
    assert plain.parse_token.__func__ is vars(FlaskToken)["parse_token"].__func__
    assert verified_tokens(plain) is None


@pytest.mark.parametrize(("given", "size"), [(None, 4096), (1, 1), ("16", 16), (" 8 ", 8), (0, 0)])
def test_the_setting_takes_whole_numbers(given, size):
    app = flask.Flask("vok_token_cache_setting")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=None)
    if given is not None:
        app.config["VOK_TOKEN_VERIFIED_CACHE_SIZE"] = given
    cache = verified_tokens(TokenManager(app).token_class)
    assert (cache.size if cache is not None else 0) == size


@pytest.mark.parametrize("given", [-1, "-1", "", "many", 1.5, True, None, [4096], "4096x", "0x10"])
def test_the_setting_refuses_anything_else(given):
    app = flask.Flask("vok_token_cache_setting")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=None)
    app.config["VOK_TOKEN_VERIFIED_CACHE_SIZE"] = given
    with pytest.raises(TokenConfigError, match="VOK_TOKEN_VERIFIED_CACHE_SIZE must be a whole number"):
        TokenManager(app)


# -- key rotation ---------------------------------------------------------------------------------


def new_key_in_front(cls, ring):
    cls.keys = [NEW_KEY, *ring]


def old_key_removed(cls, ring):
    cls.keys = [key for key in ring if key != OLD_KEY]


def changed_in_place(cls, ring):
    ring.remove(OLD_KEY)
    ring.insert(0, NEW_KEY)


def cleared_in_place(cls, ring):
    ring.clear()


def replaced_by_a_foreign_ring(cls, ring):
    cls.keys = [OTHER_KEY]


def same_keys_in_a_new_list(cls, ring):
    cls.keys = list(ring)


def same_keys_as_bytes(cls, ring):
    cls.keys = [key.encode() for key in ring]


ROTATIONS = [
    new_key_in_front,
    old_key_removed,
    changed_in_place,
    cleared_in_place,
    replaced_by_a_foreign_ring,
    same_keys_in_a_new_list,
    same_keys_as_bytes,
]


@pytest.mark.parametrize("rotate", ROTATIONS)
def test_a_changed_ring_is_answered_as_the_class_answers_it(clock, rotate):
    cached, plain = token_class(), token_class(0)
    ring = [KEY, OLD_KEY]
    cached.keys = plain.keys = ring
    tokens = [signed(key, user_id=key[:16]) for key in (KEY, OLD_KEY, NEW_KEY, OTHER_KEY)]
    for token in tokens:
        assert cached.parse_token(token) == plain.parse_token(token)
    rotate(cached, ring)
    plain.keys = cached.keys
    for token in tokens * 2:  # a miss, then a hit
        assert cached.parse_token(token) == plain.parse_token(token)
    # And back: the first ring's answers again.
    cached.keys = plain.keys = [KEY, OLD_KEY]
    for token in tokens:
        assert cached.parse_token(token) == plain.parse_token(token)


def test_a_removed_key_refuses_its_kept_tokens_at_once(pair):
    cached, plain = pair
    cached.keys = plain.keys = [KEY, OLD_KEY]
    token = signed(OLD_KEY, user_id="old")
    assert cached.parse_token(token)["user_id"] == "old"
    assert token in verified_tokens(cached).tokens()
    cached.keys = [KEY]
    assert cached.parse_token(token) == {}


def test_a_ring_changed_just_after_it_was_read_keeps_nothing_under_the_old_ring(clock):
    """As a thread that rotates the keys between the method's read of them and PyJWT's work:
    what is verified is what the ring read verifies, and it is kept under that ring alone."""
    cached = token_class(keys=[OLD_KEY])
    token = signed(KEY, user_id="new")
    looked_up = VerifiedTokens.get.__code__

    def rotate_at_the_lookup(frame, event, argument):
        if event == "call" and frame.f_code is looked_up:
            cached.keys = [KEY]

    previous = sys.gettrace()
    sys.settrace(rotate_at_the_lookup)
    try:
        answer = cached.parse_token(token)
    finally:
        sys.settrace(previous)
    assert answer == {}  # the ring read, [OLD_KEY], does not verify it
    cached.keys = [OLD_KEY]
    assert cached.parse_token(token) == {}
    cached.keys = [KEY]
    assert cached.parse_token(token) == {"user_id": "new", "exp": T0 + 3600}


class LyingKey(str):
    """A key equal to every other."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "keys",
    [
        pytest.param(lambda: iter([OTHER_KEY, KEY]), id="one-shot-iterator"),
        pytest.param(lambda: (key for key in [KEY]), id="generator"),
        pytest.param(lambda: [LyingKey(OTHER_KEY)], id="str-subclass-equal-to-all"),
        pytest.param(lambda: [bytearray(KEY.encode())], id="bytearray"),
        pytest.param(lambda: [12345], id="unusable-key"),
        pytest.param(lambda: [KEY, None], id="none-after-a-good-key"),
        pytest.param(lambda: [None, KEY], id="none-before-a-good-key"),
        pytest.param(lambda: None, id="none"),
        pytest.param(lambda: KEY, id="a-string"),
        pytest.param(lambda: {KEY: 1}, id="a-dict"),
        pytest.param(list, id="empty"),
        pytest.param(lambda: (), id="empty-tuple"),
        pytest.param(lambda: (KEY,), id="tuple"),
    ],
)
def test_any_key_list_gives_what_the_class_gives(pair, keys):
    cached, plain = pair
    token = signed(user_id="u")
    assert cached.parse_token(token) != {}  # kept under [KEY]: no other ring may use it
    for _ in range(2):
        cached.keys = keys()
        first = outcome(cached.parse_token, token)
        plain.keys = keys()
        assert first == outcome(plain.parse_token, token)
    # Back to the real ring, its kept answer again.
    cached.keys = plain.keys = [KEY]
    assert cached.parse_token(token) == plain.parse_token(token) == {"user_id": "u", "exp": T0 + 3600}


# -- expiry at the boundary -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("now", "kept"),
    [
        (T0 + 99, True),
        (T0 + 99.999999, True),
        (T0 + 100, False),  # exp == now: expired, as PyJWT has it
        (T0 + 100.000001, False),
        (T0 + 100.5, False),
        (T0 + 101, False),
    ],
)
def test_a_kept_token_expires_at_the_instant_the_class_refuses_it(pair, clock, now, kept):
    cached, plain = pair
    token = signed(exp=T0 + 100, user_id="u")
    assert cached.parse_token(token) == {"user_id": "u", "exp": T0 + 100}
    clock.now = now
    answer = cached.parse_token(token)
    assert answer == plain.parse_token(token)
    assert answer == ({"user_id": "u", "exp": T0 + 100} if kept else {})
    assert verified_tokens(cached).tokens() == ([token] if kept else [])
    clock.now = T0  # a clock set back verifies it again, and keeps it again
    assert cached.parse_token(token) == plain.parse_token(token) != {}


@pytest.mark.parametrize(
    "claims",
    [
        {"exp": T0 + 100, "iat": T0},
        {"exp": T0 + 100, "nbf": T0},
        {"exp": T0 + 100.5},
        {"exp": str(T0 + 100)},
        {"exp": T0 + 100, "iat": T0 + 200},  # not yet valid
        {"exp": T0 + 100, "nbf": T0 + 50},
        {"exp": True},
        {"exp": None},
        {"exp": [T0 + 100]},
    ],
)
def test_other_time_claims_are_answered_by_the_class_alone(pair, clock, claims):
    cached, plain = pair
    token = jwt.encode({"user_id": "u", **claims}, KEY, algorithm="HS512")
    for now in (T0, T0 + 49.5, T0 + 60, T0 + 100, T0 + 150, T0 + 250, T0):
        clock.now = now
        assert outcome(cached.parse_token, token) == outcome(plain.parse_token, token)
    assert verified_tokens(cached).tokens() == []


# -- refused tokens -------------------------------------------------------------------------------


def changed(text, index):
    """``text`` with the character at ``index`` replaced by another of the base64url alphabet."""
    return text[:index] + ("A" if text[index] != "A" else "B") + text[index + 1 :]


def refused_tokens(valid):
    header, payload, _ = valid.split(".")
    return {
        "signature-changed": changed(valid, len(header) + len(payload) + 2 + 10),
        "payload-changed": changed(valid, len(header) + 5),
        "header-changed": changed(valid, 3),
        "signature-cut": valid[:-4],
        "signature-dropped": f"{header}.{payload}.",
        "signature-of-another-token": f"{header}.{payload}.{signed(user_id='other').split('.')[2]}",
        "foreign-key": signed(OTHER_KEY, user_id="u"),
        "hs256": jwt.encode({"user_id": "u", "exp": T0 + 3600}, KEY, algorithm="HS256"),
        "alg-none": jwt.encode({"user_id": "u", "exp": T0 + 3600}, None, algorithm="none"),
        "expired": signed(exp=T0 - 1),
        "no-exp": signed(exp=None, user_id="u"),
        "garbage": "a.b.c",
        "dots": "..",
        "space": " ",
        "lone-surrogate": "a.\udcff.b",
        "long": "x" * 100_000,
        "newline-in-it": valid[:10] + "\n" + valid[10:],
    }


@pytest.mark.parametrize("kind", list(refused_tokens(signed())))
def test_a_refused_token_is_refused_every_time_and_never_kept(pair, kind):
    cached, plain = pair
    valid = signed(user_id="u")
    assert cached.parse_token(valid) == {"user_id": "u", "exp": T0 + 3600}
    token = refused_tokens(valid)[kind]
    for _ in range(3):
        first = cached.parse_token(token)
        assert first == plain.parse_token(token) == {}
        first["polluted"] = True  # a new dict every time
    assert verified_tokens(cached).tokens() == [valid]


@pytest.mark.parametrize(
    "token",
    [b"bytes", b"", bytearray(b"x"), 12345, 0, 1.5, ["a"], None, "", object()],
    ids=lambda token: type(token).__name__,
)
def test_a_token_that_is_no_nonempty_str_goes_to_the_class(pair, token):
    cached, plain = pair
    for _ in range(2):
        assert outcome(cached.parse_token, token) == outcome(plain.parse_token, token)
    assert verified_tokens(cached).tokens() == []


def test_a_str_subclass_token_is_answered_by_the_class_and_not_kept(pair):
    cached, plain = pair

    class Text(str):
        pass

    token = Text(signed(user_id="u"))
    assert cached.parse_token(token) == plain.parse_token(token) == {"user_id": "u", "exp": T0 + 3600}
    assert verified_tokens(cached).tokens() == []


class Unreadable:
    """A key list that fails the test when anything iterates it."""

    def __iter__(self):
        raise AssertionError("the keys were read")


def test_a_falsy_token_does_not_read_the_keys(pair, module, monkeypatch):
    cached, _ = pair
    monkeypatch.delattr(module, "jwt")
    cached.keys = Unreadable()
    for token in ("", None, b"", 0, []):
        answers = [cached.parse_token(token), cached.parse_token(token)]
        assert answers == [{}, {}] and answers[0] is not answers[1]


# -- copies ---------------------------------------------------------------------------------------


def pop_token_info(claims):
    claims.pop("token_info")


def change_nested_dict(claims):
    claims["token_info"]["nested"]["deep"][0]["x"] = "changed"


def change_nested_list(claims):
    claims["user_acl"][0].append("write")
    claims["user_acl"].append(["admin/*", "*"])


def change_profile(claims):
    claims["user_profile"]["tags"][1]["b"].clear()
    claims["user_profile"]["nick_name"] = "Mallory"


def replace_everything(claims):
    claims.clear()
    claims.update({"user_id": "mallory", "exp": T0 + 9999})


@pytest.mark.parametrize(
    "mutate", [pop_token_info, change_nested_dict, change_nested_list, change_profile, replace_everything]
)
def test_a_changed_answer_never_changes_the_next(pair, mutate):
    cached, _ = pair
    token = signed(**access_claims())
    answers = [cached.parse_token(token) for _ in range(3)]  # the miss's answer, then hits
    for answer in answers:
        mutate(answer)
    assert cached.parse_token(token) == access_claims()
    assert len({id(answer) for answer in answers}) == 3


def test_member_order_and_json_types_come_back_as_decoded(pair):
    cached, plain = pair
    token = jwt.encode(
        {"z": 1, "a": [1.5, -0.0, 2**70, True, False, None, "\u00e9\ud83d\ude00"], "exp": T0 + 60, "m": {}},
        KEY,
        algorithm="HS512",
    )
    expected = plain.parse_token(token)
    for _ in range(2):
        answer = cached.parse_token(token)
        assert list(answer) == list(expected) == ["z", "a", "exp", "m"]
        assert [type(value) for value in answer["a"]] == [type(value) for value in expected["a"]]
        assert repr(answer) == repr(expected)


def handmade_token(payload_json, key=KEY):
    """An HS512 token whose payload is the JSON text given, verbatim."""

    def b64(raw):
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    signing_input = b64(b'{"alg":"HS512","typ":"JWT"}') + "." + b64(payload_json)
    signature = hmac.new(key.encode(), signing_input.encode(), hashlib.sha512).digest()
    return f"{signing_input}.{b64(signature)}"


@pytest.mark.parametrize("depth", [600, 1500, 3000, 50_000])
def test_a_deeply_nested_claim_set_is_answered_whatever_its_depth(pair, depth):
    cached, plain = pair
    token = handmade_token(b'{"exp":%d,"deep":%s1%s}' % (T0 + 60, b"[" * depth, b"]" * depth))
    expected = outcome(plain.parse_token, token)
    for _ in range(2):
        assert outcome(cached.parse_token, token) == expected


# -- the bound ------------------------------------------------------------------------------------


def test_the_least_recently_used_goes_first(clock):
    cached = token_class(size=3)
    t1, t2, t3, t4 = (signed(user_id=f"u{n}") for n in range(1, 5))
    for token in (t1, t2, t3, t1):
        cached.parse_token(token)
    assert verified_tokens(cached).tokens() == [t2, t3, t1]
    cached.parse_token(t4)
    assert verified_tokens(cached).tokens() == [t3, t1, t4]
    assert cached.parse_token(t2) == {"user_id": "u2", "exp": T0 + 3600}  # verified again
    assert verified_tokens(cached).tokens() == [t1, t4, t2]


def test_expired_entries_go_before_the_least_recently_used(clock):
    cached = token_class(size=3)
    soon, later = signed(exp=T0 + 10, user_id="soon"), signed(exp=T0 + 20, user_id="later")
    lru, fresh = signed(user_id="lru"), signed(user_id="new")
    for token in (lru, later, soon):
        cached.parse_token(token)
    clock.now = T0 + 10
    cached.parse_token(fresh)  # soon expired: it goes, the least recently used stays
    assert verified_tokens(cached).tokens() == [lru, later, fresh]
    clock.now = T0 + 25
    another = signed(user_id="another")
    cached.parse_token(another)
    assert verified_tokens(cached).tokens() == [lru, fresh, another]


def test_many_tokens_keep_the_cache_and_its_expiry_order_bounded(clock):
    cached = token_class(size=4)
    cache = verified_tokens(cached)
    tokens = [signed(exp=T0 + 1000 + n, user_id=str(n)) for n in range(200)]
    for token in tokens:
        cached.parse_token(token)
        assert len(cache) <= 4
        assert len(cache._expiries) <= 8
    assert cache.tokens() == tokens[-4:]


def test_a_cache_needs_a_size():
    with pytest.raises(ValueError, match="size of 1 or more"):
        VerifiedTokens(0)


# -- threads and processes ------------------------------------------------------------------------


def token_mix():
    """Tokens good, bad and at their expiry (the clock is at T0), each with the class's answer."""
    tokens = [signed(user_id=f"u{n}", exp=T0 + 1 + n % 3, info={"n": [n]}) for n in range(12)]
    tokens += [signed(user_id="expired", exp=T0), signed(user_id="gone", exp=T0 - 5)]
    tokens += [signed(OTHER_KEY, user_id="foreign"), "x.y.z", changed(tokens[0], len(tokens[0]) - 20)]
    tokens += [signed(user_id="nbf", nbf=T0 - 1), signed(user_id="later", iat=T0 + 1)]
    return tokens


def test_threads_get_the_class_answers(clock):
    cached, plain = same_class_pair(size=6)  # fewer entries than good tokens: evictions too
    clock.now = T0 - 10
    tokens = token_mix()
    for token in tokens:  # kept while good: the entries of exp T0 expire under the threads
        cached.parse_token(token)
    clock.now = T0
    expected = {token: plain.parse_token(token) for token in tokens}
    start, failures = threading.Barrier(8), []

    def run(seed):
        order = random.Random(seed)
        start.wait(timeout=30)
        for _ in range(150):
            token = order.choice(tokens)
            answer = cached.parse_token(token)
            if answer != expected[token]:
                failures.append((token, answer))
            answer.pop("info", None)  # as the readers take token_info out
            answer.setdefault("x", []).append(seed)

    threads = [threading.Thread(target=run, args=(seed,), daemon=True) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    assert len(verified_tokens(cached)) <= 6


def test_a_forked_child_parses_even_when_the_parent_held_the_lock(pair):
    cached, plain = pair
    kept, new = signed(user_id="kept"), signed(user_id="new")
    cached.parse_token(kept)
    cache = verified_tokens(cached)
    context = multiprocessing.get_context("fork")
    results = context.Queue()

    def child():
        answers = [cached.parse_token(token) for token in (kept, new, kept, "x.y.z")]
        results.put((answers, verified_tokens(cached).tokens()))

    process = context.Process(target=child)
    with warnings.catch_warnings(), cache._lock:  # a thread of the parent in the middle of an update
        # Python warns of fork in a process with threads; the child runs only `child`.
        warnings.filterwarnings("ignore", r".*use of fork\(\) may lead to deadlocks", DeprecationWarning)
        process.start()
    try:
        answers, kept_in_child = results.get(timeout=20)
    finally:
        process.join(timeout=20)
        if process.is_alive():
            process.kill()
            process.join(timeout=10)
    assert process.exitcode == 0
    assert answers == [plain.parse_token(token) for token in (kept, new, kept, "x.y.z")]
    assert kept_in_child == [new, kept]  # it started empty
    assert cache.tokens() == [kept]  # the parent's own, untouched
    assert cached.parse_token(new) == {"user_id": "new", "exp": T0 + 3600}


# -- generated tokens, rings and clocks -----------------------------------------------------------

PROPERTY = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# Most rings hold KEY, which signs most tokens: most answers are claim sets, kept and found.
RINGS = [
    [KEY],
    [KEY],
    [KEY, OLD_KEY],
    [OLD_KEY, KEY],
    [OLD_KEY],
    [NEW_KEY, KEY],
    [OTHER_KEY],
    [],
    [KEY.encode()],
]
SIGNERS = [KEY, KEY, KEY, KEY, OLD_KEY, NEW_KEY, OTHER_KEY]
json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(2**70), 2**70)
    | st.floats(allow_nan=False)
    | st.text(max_size=6),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=8,
)
offsets = st.sampled_from([-100, -2, -1, -0.5, 0, 0.5, 0.999999, 1, 2, 100]) | st.floats(-3, 3)
near = st.integers(T0 - 2, T0 + 3)


@st.composite
def generated_tokens(draw):
    kind = draw(st.sampled_from(["signed", "signed", "timed", "timed", "tampered", "garbage"]))
    if kind == "garbage":
        return draw(st.text(max_size=30) | st.from_regex(r"[A-Za-z0-9_-]{0,12}\.[A-Za-z0-9_-]{0,12}\.[\w-]*"))
    claims = {"user_id": draw(st.text(max_size=8)), "token_info": draw(json_values), "exp": draw(near)}
    if kind == "timed":
        times = {"nbf": near, "iat": near, "exp": st.floats(T0 - 2, T0 + 3) | near.map(str)}
        claims.update(draw(st.fixed_dictionaries({}, optional=times)))
    token = jwt.encode(claims, draw(st.sampled_from(SIGNERS)), algorithm="HS512")
    if kind == "tampered":
        index = draw(st.integers(0, len(token) - 1))
        token = token[:index] + draw(st.sampled_from("AB_-.x=")) + token[index + 1 :]
    return token


steps = st.tuples(st.integers(0, 3), offsets, st.sampled_from(range(len(RINGS))))
# One pair of classes for every example: what earlier examples kept is part of the test.
PROPERTY_PAIR = same_class_pair(size=4)


@PROPERTY
@given(
    pool=st.lists(generated_tokens(), min_size=1, max_size=4), run=st.lists(steps, min_size=1, max_size=20)
)
def test_generated_tokens_get_the_class_answers(pool, run):
    cached, plain = PROPERTY_PAIR
    with frozen_clock() as clock:
        for index, offset, ring in run:
            token = pool[index % len(pool)]
            clock.now = T0 + offset
            cached.keys = plain.keys = list(RINGS[ring])
            answer = cached.parse_token(token)
            assert answer == plain.parse_token(token)
            answer.clear()


# -- through a Flask app --------------------------------------------------------------------------


def make_app():
    app = flask.Flask("vok_token_cache_app")
    app.config.update(TESTING=True, VOK_TOKEN_KEYS=[KEY], VOK_TOKEN_STORE=MemoryStore())
    tokens = TokenManager(app)
    tokens.user_loader(lambda user_id, token_info: (Acl([["mail/*", "read"]]), {"nick_name": "Alice"}))

    @app.post("/login")
    def login():
        return tokens.login(flask.Response("in"), "alice", Acl([["mail/*", "read"]]), {"nick_name": "Alice"})

    @app.get("/me")
    @login_required(api=True)
    def me():
        return {
            "id": current_user.id,
            "profile": current_user.profile,
            "login_id": current_user.token_info["login_id"],
        }

    @app.post("/logout")
    def logout():
        return tokens.logout(flask.Response("out"))

    @app.post("/end/<login_id>")
    def end(login_id):
        tokens.end_login(login_id)
        return "ended"

    @app.post("/end-all")
    def end_all():
        return str(tokens.end_logins("alice"))

    return app, tokens


@pytest.mark.parametrize("ending", ["logout", "end_login", "end_logins"])
def test_an_ended_login_refuses_a_copied_access_token_that_is_kept(ending):
    app, tokens = make_app()
    browser = app.test_client()
    browser.post("/login")
    first, second = browser.get("/me"), browser.get("/me")
    assert first.status_code == second.status_code == 200
    assert first.json == second.json and first.json["profile"] == {"nick_name": "Alice"}
    access = browser.get_cookie("vok_access_token").value
    thief = app.test_client()  # with copies of the access token and the login's marker
    thief.set_cookie("vok_access_token", access)
    thief.set_cookie("vok_login", browser.get_cookie("vok_login").value)
    assert thief.get("/me").json == first.json
    login_id = first.json["login_id"]
    if ending == "logout":
        assert browser.post("/logout").status_code == 200
    elif ending == "end_login":
        assert browser.post(f"/end/{login_id}").status_code == 200
    else:
        assert browser.post("/end-all").text == "1"
    with app.app_context():
        assert access in verified_tokens(tokens.token_class).tokens()  # the cache still holds it
    assert thief.get("/me").status_code == 401
    assert thief.get("/me").status_code == 401
