"""Native FlaskToken against the same methods written in plain Python, side by side.

Run by hand: python bench/bench_tokens.py
Each row is measured in one run, interleaved, best of several repeats; the ratio is
native time / Python time (below 1: the native module is faster). "stub jwt" rows swap
the JWT library for a trivial one, so that they show the module's own overhead.
"""

import base64
import json
import timeit
import types
from datetime import datetime

import flask
import jwt
from flask import request
from vok_engine import Acl

import vok_token.token as token_module
from vok_token.token import FlaskToken

KEY = "bench-signing-key-" + "b" * 64
OLD_KEY = "bench-old-key-" + "o" * 64


class PythonFlaskToken:
    """The reference: the codec and issuers as one would write them in Python."""

    keys = []
    ACCESS_TOKEN_LIFETIME = 3600
    REFRESH_TOKEN_LIFETIME = 67108864
    ACCESS_TOKEN_NAME = "vok_access_token"
    REFRESH_TOKEN_NAME = "vok_refresh_token"
    ISSUER_ID = "vok_token"

    @classmethod
    def parse_token(cls, token):
        payload = {}
        if not token:
            return payload
        for key in cls.keys:
            try:
                return jwt.decode(token.encode(), key, algorithms=["HS512"], options={"require": ["exp"]})
            except jwt.PyJWTError:
                pass
        return payload

    @classmethod
    def _parse_header_token(cls, token_name, header_token=""):
        text = header_token if header_token else request.cookies.get(token_name)
        try:
            return json.loads(base64.b64decode(text.encode()).decode())
        except Exception:
            return {}

    @classmethod
    def get_root_header_token(cls, header_token=""):
        return cls._parse_header_token("vok_root_header_token", header_token)

    @classmethod
    def parse_access_token(cls, access_token=None):
        root_header_info = cls.get_root_header_token()
        if root_header_info and not root_header_info.get("login", True):
            return "", [], {}, {}
        token = access_token if access_token else request.cookies.get(cls.ACCESS_TOKEN_NAME)
        payload = cls.parse_token(token)
        if payload.get("name", "") != cls.ACCESS_TOKEN_NAME:
            return "", [], {}, {}
        token_info = payload.pop("token_info", {})
        token_info.update(
            {k: v for k, v in payload.items() if k not in ("user_id", "user_acl", "user_profile")}
        )
        user_acl = Acl.from_display(content=payload.get("user_acl", []))
        return payload.get("user_id", ""), user_acl, payload.get("user_profile", {}), token_info

    @classmethod
    def generate_access_token(cls, user_id, user_acl, user_profile, token_info):
        expire_time = int(round(datetime.now().timestamp() + cls.ACCESS_TOKEN_LIFETIME))
        user_acl_info = user_acl.get_display_data()["content"]
        payload = {
            "user_id": user_id,
            "name": cls.ACCESS_TOKEN_NAME,
            "exp": expire_time,
            "iss": cls.ISSUER_ID,
            "user_acl": user_acl_info,
            "user_profile": user_profile,
            "token_info": token_info,
        }
        return jwt.encode(payload, cls.keys[0], algorithm="HS512")

    @classmethod
    def generate_refresh_token(cls, user_id, token_info):
        expire_time = int(round(datetime.now().timestamp() + cls.REFRESH_TOKEN_LIFETIME))
        payload = {
            "user_id": user_id,
            "name": cls.REFRESH_TOKEN_NAME,
            "exp": expire_time,
            "iss": cls.ISSUER_ID,
            "token_info": token_info,
        }
        return jwt.encode(payload, cls.keys[0], algorithm="HS512")


def best(call, number, repeat=5):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def rows(native, python, number):
    acl = Acl([["domain/*", "read"], ["user/*", "*"]])
    valid = native.generate_access_token("u", acl, {"nick_name": "N"}, {"sid": 1})
    native.keys[:] = [OLD_KEY, KEY]  # the valid token now needs the second key
    python.keys[:] = native.keys
    cases = {
        "parse_token, first key": ("parse_token", (valid,)),
        "parse_token, second key": ("parse_token", (valid,)),
        "parse_token, empty": ("parse_token", ("",)),
        "parse_token, garbage": ("parse_token", ("x.y.z",)),
        "parse_access_token": ("parse_access_token", (valid,)),
        "get_root_header_token, none": ("get_root_header_token", ()),
        "get_root_header_token, bad": ("get_root_header_token", ("%%%",)),
        "generate_access_token": ("generate_access_token", ("u", acl, {"nick_name": "N"}, {"sid": 1})),
        "generate_refresh_token": ("generate_refresh_token", ("u", {"sid": 1})),
    }
    for label, (method, args) in cases.items():
        keys = [KEY] if label in ("parse_token, first key", "parse_access_token") else [OLD_KEY, KEY]
        native.keys[:] = python.keys[:] = keys
        native_call = lambda: getattr(native, method)(*args)  # noqa: E731
        python_call = lambda: getattr(python, method)(*args)  # noqa: E731
        native_time = best(native_call, number)
        python_time = best(python_call, number)
        yield label, native_time, python_time


def report(title, native, python, number):
    print(f"\n{title}")
    print(f"{'operation':<26}{'native µs':>11}{'python µs':>11}{'ratio':>8}")
    for label, native_time, python_time in rows(native, python, number):
        print(
            f"{label:<26}{native_time * 1e6:>11.2f}{python_time * 1e6:>11.2f}{native_time / python_time:>8.2f}"
        )


def main():
    app = flask.Flask("bench")
    FlaskToken.keys[:] = PythonFlaskToken.keys[:] = [KEY]
    with app.test_request_context("/"):
        report("real PyJWT", FlaskToken, PythonFlaskToken, 2000)

        real = token_module.jwt

        def stub_decode(token, key, algorithms, options):
            if key != KEY or token.startswith(b"x"):
                raise real.InvalidSignatureError("stub")
            return {"exp": 1, "name": "vok_access_token", "user_id": "u", "token_info": {}}

        stub = types.SimpleNamespace(
            decode=stub_decode,
            encode=lambda payload, key, algorithm: "t.t.t",
            PyJWTError=jwt.PyJWTError,
        )
        token_module.jwt = globals()["jwt"] = stub
        try:
            FlaskToken.keys[:] = PythonFlaskToken.keys[:] = [KEY]
            report("stub jwt (module overhead only)", FlaskToken, PythonFlaskToken, 100000)
        finally:
            token_module.jwt = globals()["jwt"] = real


if __name__ == "__main__":
    main()
