"""Issues each kind of token inside a Flask request and reads it back.

The signing key comes from the environment variable VOK_TOKEN_DEMO_KEY; without it a
random key is made for this run.
"""

import os
import secrets

from flask import Flask
from vok_engine import Acl

from vok_token.token import FlaskToken

key = os.environ.get("VOK_TOKEN_DEMO_KEY") or secrets.token_urlsafe(64)
FlaskToken.keys.append(key)

app = Flask(__name__)

with app.test_request_context("/"):
    acl = Acl([["domain/*", "read"], ["user/*", "*"]])
    tokens = {
        "access": FlaskToken.generate_access_token("alice", acl, {"nick_name": "Alice"}, {"sid": 1}),
        "refresh": FlaskToken.generate_refresh_token("alice", {"sid": 1}),
        "refresh signal": FlaskToken.generate_refresh_signal("alice", {"sid": 1}),
        "confirmation": FlaskToken.generate_confirm_token("alice", {"email": "alice@example.org"}),
        "password reset": FlaskToken.generate_login_token("alice", "hash-of-hash", {}),
    }
    for kind, token in tokens.items():
        claims = FlaskToken.parse_token(token)
        print(f"{kind:>15}: {claims['name']} for {claims['user_id']}, expires {claims['exp']}")

    # Rotation: a new key signs from now on, tokens under the old one stay readable.
    FlaskToken.keys.insert(0, secrets.token_urlsafe(64))
    assert FlaskToken.parse_token(tokens["access"])["user_id"] == "alice"
    print("after rotation the old access token still reads:", FlaskToken.parse_token(tokens["access"])["user_acl"])
    header_and_claims = tokens["access"].rsplit(".", 1)[0]
    print("a token with a forged signature reads as:", FlaskToken.parse_token(header_and_claims + ".forged"))
