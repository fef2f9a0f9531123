"""Each FlaskToken method against its floor, and against Flask-JWT-Extended, side by side.

Run by hand:  python bench/bench_floor.py [--rounds 9] [--batch-ms 20]

The floor of an operation is the host-service calls it has to make (PyJWT, json, base64, the
request's headers, cookies and URL root, the response's set_cookie, Acl), written inline and
timed directly, without any function of ours around them. Every row is measured in one run:
ours, the floor and (where there is one) the nearest Flask-JWT-Extended equivalent take turns
in each round, in rotating order, and the table gives medians over the rounds. The request
context (forwarded host, the five cookies) is set up once, outside the timed part; each timed
batch starts with a fresh response.
"""

import argparse
import base64
import json
import statistics
import time
import timeit
from datetime import datetime

import flask
import jwt
from flask import request
from vok_engine import Acl

from vok_token.token import FlaskToken

try:
    import flask_jwt_extended as fje
except ImportError:  # the comparison column stays empty
    fje = None

KEY = "bench-signing-key-" + "b" * 64
HOST = "mail.example.org"
ROOT_DOMAIN = "example.org"
LONG = 67108864
ACL = Acl([["mail/*", "read"], ["user/*", "*"]])
PROFILE = {"user_name": "alice", "nick_name": "Alice", "role": "editor"}
INFO = {"sid": 1}
APPS = {"apps": ["mail", "wiki"]}


def header_value(settings):
    return base64.b64encode(json.dumps(settings, ensure_ascii=False).encode()).decode()


def menu(apps):
    return {app: {"url": f"https://{app}.{ROOT_DOMAIN}", "title": app} for app in apps}


ROOT_SETTINGS = {"login": True, "root_menu": menu(APPS["apps"]), "root_search": None, "root_status": {}}
APP_SETTINGS = {
    "app_name": "Mail",
    "app_menu": {"Inbox": "/inbox"},
    "app_search": None,
    "app_status": {"role": "editor", "nick_name": "Alice"},
}


def claims(name, lifetime, **fields):
    exp = int(time.time()) + lifetime
    return {"user_id": "alice", "name": name, "exp": exp, "iss": "vok_token", **fields, "token_info": INFO}


ACCESS_CLAIMS = claims(
    "vok_access_token", 3600, user_acl=ACL.get_display_data()["content"], user_profile=PROFILE
)
REFRESH_CLAIMS = claims("vok_refresh_token", LONG)
SIGNAL_CLAIMS = claims("vok_refresh_signal", LONG)
CONFIRM_CLAIMS = claims("vok_confirm_token", 86400)
LOGIN_CLAIMS = {**claims("vok_password_reset_token", 3600), "password": "pbkdf2:sha256$hash"}

# The host-service calls of the building blocks, inline.
ORIGIN = 'request.headers.get("X-Forwarded-Host", request.url_root)'
ROOT_DOMAIN_CALLS = f'{ORIGIN}; "X-Forwarded-Host" in request.headers'
READ_ROOT = "json.loads(base64.b64decode(request.cookies.get(ROOT_NAME).encode()).decode())"
READ_APP = "json.loads(base64.b64decode(request.cookies.get(APP_NAME).encode()).decode())"
DECODE = 'jwt.decode({token}.encode(), KEY, algorithms=["HS512"], options={{"require": ["exp"]}})'
NOW = "int(round(datetime.now().timestamp() + 3600))"
ENCODE = 'jwt.encode({claims}, KEY, algorithm="HS512")'
SET_ROOT_COOKIE = (
    f'{ROOT_DOMAIN_CALLS}; resp.set_cookie(ROOT_NAME, {{value}}, max_age=67108864, domain="example.org")'
)
WRITE_ROOT = SET_ROOT_COOKIE.format(
    value="base64.b64encode(json.dumps(ROOT_SETTINGS, ensure_ascii=False).encode()).decode()"
)
EXPIRE = 'resp.set_cookie({name}, "dummy", max_age=0, path="/")'
ISSUE_ACCESS = f"{NOW}; ACL.get_display_data(); {ENCODE.format(claims='ACCESS_CLAIMS')}"
ISSUE_REFRESH = f"{NOW}; {ENCODE.format(claims='REFRESH_CLAIMS')}"
ISSUE_SIGNAL = f"{NOW}; {ENCODE.format(claims='SIGNAL_CLAIMS')}"
SET_ACCESS = f'{ISSUE_ACCESS}; resp.set_cookie(ACCESS_NAME, ACCESS_TOKEN, max_age=3600, path="/")'
SET_REFRESH = (
    f"{ISSUE_REFRESH}; {ISSUE_SIGNAL}; "
    'resp.set_cookie(REFRESH_NAME, REFRESH_TOKEN, max_age=67108864, path="/"); '
    'resp.set_cookie(SIGNAL_NAME, SIGNAL_TOKEN, max_age=67108864, path="/")'
)
APP_INFO = '{"Inbox": "/inbox", "status": {"role": "Role"}}'
SET_APP = (
    f"{APP_INFO}; "
    "resp.set_cookie(APP_NAME, base64.b64encode(json.dumps(APP_SETTINGS, ensure_ascii=False).encode()).decode(), "
    "max_age=67108864)"
)
# set_root_header_token: per application the origin host, the root domain (which asks for
# the origin host again) and the root domain once more; then the cookie write.
SET_ROOT = "; ".join([ORIGIN, ROOT_DOMAIN_CALLS, ROOT_DOMAIN_CALLS] * len(APPS["apps"]) + [WRITE_ROOT])

# (operation, target, ours, floor, Flask-JWT-Extended's nearest equivalent)
TOKEN, HEADER = 1.05, 1.10
ROWS = [
    ("get_origin_fqdn", HEADER, "T.get_origin_fqdn()", ORIGIN, None),
    ("get_root_domain", HEADER, "T.get_root_domain()", ROOT_DOMAIN_CALLS, None),
    ("_parse_header_token", HEADER, "T._parse_header_token(ROOT_NAME)", READ_ROOT, None),
    (
        "set_app_header_token",
        HEADER,
        f"T.set_app_header_token(resp, 'Mail', {APP_INFO}, PROFILE)",
        SET_APP,
        None,
    ),
    (
        "remove_app_header_token",
        HEADER,
        "T.remove_app_header_token(resp)",
        EXPIRE.format(name="APP_NAME"),
        None,
    ),
    ("get_app_header_token", HEADER, "T.get_app_header_token()", READ_APP, None),
    (
        "_set_root_header_token",
        HEADER,
        "T._set_root_header_token(resp, ROOT_VALUE)",
        SET_ROOT_COOKIE.format(value="ROOT_VALUE"),
        None,
    ),
    ("set_root_header_token", HEADER, "T.set_root_header_token(resp, APPS)", SET_ROOT, None),
    (
        "remove_root_header_token",
        HEADER,
        "T.remove_root_header_token(resp)",
        f"{READ_ROOT}; {WRITE_ROOT}",
        None,
    ),
    (
        "active_root_header_token",
        HEADER,
        "T.active_root_header_token(resp)",
        f"{READ_ROOT}; {WRITE_ROOT}",
        None,
    ),
    ("get_root_header_token", HEADER, "T.get_root_header_token()", READ_ROOT, None),
    ("parse_token", TOKEN, "T.parse_token(ACCESS_TOKEN)", DECODE.format(token="ACCESS_TOKEN"), None),
    (
        "parse_access_token",
        TOKEN,
        "T.parse_access_token()",
        f"{READ_ROOT}; {DECODE.format(token='request.cookies.get(ACCESS_NAME)')}; Acl.from_display(content=ACL_CONTENT)",
        "fje.verify_jwt_in_request(); fje.get_jwt()",
    ),
    (
        "parse_refresh_token",
        TOKEN,
        "T.parse_refresh_token()",
        f"{READ_ROOT}; {DECODE.format(token='request.cookies.get(REFRESH_NAME)')}",
        "fje.decode_token(FJE_REFRESH)",
    ),
    (
        "parse_refresh_signal",
        TOKEN,
        "T.parse_refresh_signal()",
        f"{READ_ROOT}; {DECODE.format(token='request.cookies.get(SIGNAL_NAME)')}",
        None,
    ),
    (
        "parse_confirm_token",
        TOKEN,
        "T.parse_confirm_token(CONFIRM_TOKEN)",
        DECODE.format(token="CONFIRM_TOKEN"),
        None,
    ),
    (
        "parse_login_token",
        TOKEN,
        "T.parse_login_token(LOGIN_TOKEN)",
        DECODE.format(token="LOGIN_TOKEN"),
        None,
    ),
    (
        "generate_access_token",
        TOKEN,
        "T.generate_access_token('alice', ACL, PROFILE, INFO)",
        ISSUE_ACCESS,
        "fje.create_access_token('alice', additional_claims=FJE_CLAIMS)",
    ),
    (
        "generate_refresh_token",
        TOKEN,
        "T.generate_refresh_token('alice', INFO)",
        ISSUE_REFRESH,
        "fje.create_refresh_token('alice')",
    ),
    ("generate_refresh_signal", TOKEN, "T.generate_refresh_signal('alice', INFO)", ISSUE_SIGNAL, None),
    (
        "generate_confirm_token",
        TOKEN,
        "T.generate_confirm_token('alice', INFO)",
        f"{NOW}; {ENCODE.format(claims='CONFIRM_CLAIMS')}",
        None,
    ),
    (
        "generate_login_token",
        TOKEN,
        "T.generate_login_token('alice', 'pbkdf2:sha256$hash', INFO)",
        f"{NOW}; {ENCODE.format(claims='LOGIN_CLAIMS')}",
        None,
    ),
    (
        "set_access_token",
        TOKEN,
        "T.set_access_token(resp, 'alice', ACL, PROFILE, INFO)",
        SET_ACCESS,
        "fje.set_access_cookies(resp, fje.create_access_token('alice', additional_claims=FJE_CLAIMS))",
    ),
    (
        "set_refresh_token",
        TOKEN,
        "T.set_refresh_token(resp, 'alice', INFO)",
        SET_REFRESH,
        "fje.set_refresh_cookies(resp, fje.create_refresh_token('alice'))",
    ),
    (
        "remove_all_tokens",
        TOKEN,
        "T.remove_all_tokens(resp)",
        f"{READ_ROOT}; {WRITE_ROOT}; "
        + "; ".join(
            EXPIRE.format(name=name) for name in ("APP_NAME", "REFRESH_NAME", "SIGNAL_NAME", "ACCESS_NAME")
        ),
        "fje.unset_jwt_cookies(resp)",
    ),
    (
        "issue + read an access token",
        None,
        "T.parse_access_token(T.generate_access_token('alice', ACL, PROFILE, INFO))",
        f"{ISSUE_ACCESS}; {READ_ROOT}; {DECODE.format(token='ACCESS_TOKEN')}; Acl.from_display(content=ACL_CONTENT)",
        "fje.decode_token(fje.create_access_token('alice', additional_claims=FJE_CLAIMS))",
    ),
    (
        "full login response",
        None,
        (
            "resp = flask.Response(); T.set_access_token(resp, 'alice', ACL, PROFILE, INFO); "
            "T.set_refresh_token(resp, 'alice', INFO); T.set_root_header_token(resp, APPS); "
            f"T.set_app_header_token(resp, 'Mail', {APP_INFO}, PROFILE)"
        ),
        f"resp = flask.Response(); {SET_ACCESS}; {SET_REFRESH}; {SET_ROOT}; {SET_APP}",
        (
            "resp = flask.Response(); "
            "fje.set_access_cookies(resp, fje.create_access_token('alice', additional_claims=FJE_CLAIMS)); "
            "fje.set_refresh_cookies(resp, fje.create_refresh_token('alice'))"
        ),
    ),
    (
        "full authenticated request",
        None,
        "T.get_root_header_token(); T.parse_access_token()",
        (
            f"{READ_ROOT}; {READ_ROOT}; {DECODE.format(token='request.cookies.get(ACCESS_NAME)')}; "
            "Acl.from_display(content=ACL_CONTENT)"
        ),
        "fje.verify_jwt_in_request(); fje.get_jwt()",
    ),
]


def namespace(app):
    T = FlaskToken
    T.keys[:] = [KEY]
    ns = {
        "T": T,
        "flask": flask,
        "request": request,
        "json": json,
        "base64": base64,
        "jwt": jwt,
        "datetime": datetime,
        "Acl": Acl,
        "fje": fje,
        "KEY": KEY,
        "ACL": ACL,
        "ACL_CONTENT": ACL.get_display_data()["content"],
        "PROFILE": PROFILE,
        "INFO": INFO,
        "APPS": APPS,
        "ROOT_SETTINGS": ROOT_SETTINGS,
        "APP_SETTINGS": APP_SETTINGS,
        "ROOT_VALUE": header_value(ROOT_SETTINGS),
        "ROOT_NAME": T.ROOT_HEADER_TOKEN_NAME,
        "APP_NAME": T.APP_HEADER_TOKEN_NAME,
        "ACCESS_NAME": T.ACCESS_TOKEN_NAME,
        "REFRESH_NAME": T.REFRESH_TOKEN_NAME,
        "SIGNAL_NAME": T.REFRESH_SIGNAL_NAME,
        "ACCESS_CLAIMS": ACCESS_CLAIMS,
        "REFRESH_CLAIMS": REFRESH_CLAIMS,
        "SIGNAL_CLAIMS": SIGNAL_CLAIMS,
        "CONFIRM_CLAIMS": CONFIRM_CLAIMS,
        "LOGIN_CLAIMS": LOGIN_CLAIMS,
        "FJE_CLAIMS": {"user_acl": ACCESS_CLAIMS["user_acl"], "user_profile": PROFILE, "token_info": INFO},
    }
    with app.test_request_context():
        ns["ACCESS_TOKEN"] = T.generate_access_token("alice", ACL, PROFILE, INFO)
        ns["REFRESH_TOKEN"] = T.generate_refresh_token("alice", INFO)
        ns["SIGNAL_TOKEN"] = T.generate_refresh_signal("alice", INFO)
        ns["CONFIRM_TOKEN"] = T.generate_confirm_token("alice", INFO)
        ns["LOGIN_TOKEN"] = T.generate_login_token("alice", "pbkdf2:sha256$hash", INFO)
        if fje is not None:
            ns["FJE_ACCESS"] = fje.create_access_token("alice", additional_claims=ns["FJE_CLAIMS"])
            ns["FJE_REFRESH"] = fje.create_refresh_token("alice")
    cookies = {
        ns["ROOT_NAME"]: ns["ROOT_VALUE"],
        ns["APP_NAME"]: header_value(APP_SETTINGS),
        ns["ACCESS_NAME"]: ns["ACCESS_TOKEN"],
        ns["REFRESH_NAME"]: ns["REFRESH_TOKEN"],
        ns["SIGNAL_NAME"]: ns["SIGNAL_TOKEN"],
        # Flask-JWT-Extended reads its own cookie.
        "access_token_cookie": ns.get("FJE_ACCESS", ""),
    }
    headers = {"X-Forwarded-Host": HOST, "Cookie": "; ".join(f"{k}={v}" for k, v in cookies.items())}
    return ns, headers


def make_app():
    app = flask.Flask("bench")
    app.config.update(
        JWT_SECRET_KEY=KEY,
        JWT_ALGORITHM="HS512",
        JWT_TOKEN_LOCATION=["cookies"],
        JWT_COOKIE_CSRF_PROTECT=False,  # vok_token has no CSRF tokens either
    )
    if fje is not None:
        fje.JWTManager(app)
    return app


def timer(stmt, ns):
    return timeit.Timer(stmt, setup="resp = flask.Response()", globals=ns)


def per_call(timer_, number):
    return timer_.timeit(number) / number


def calibrate(timer_, batch_seconds):
    number = 1
    while True:
        took = timer_.timeit(number)
        if took >= batch_seconds / 4:
            return max(1, int(number * batch_seconds / took))
        number *= 4


def measure(stmts, ns, rounds, batch_seconds):
    """Median per-call seconds of each statement, and median ratios to the first two."""
    timers = [timer(stmt, ns) if stmt else None for stmt in stmts]
    numbers = [calibrate(t, batch_seconds) if t else 0 for t in timers]
    times = [[] for _ in stmts]
    for round_ in range(rounds):
        order = list(range(len(stmts)))
        order = order[round_ % len(order) :] + order[: round_ % len(order)]
        for i in order:
            if timers[i]:
                times[i].append(per_call(timers[i], numbers[i]))
    medians = [statistics.median(t) if t else None for t in times]
    ours_over_floor = statistics.median(o / f for o, f in zip(times[0], times[1], strict=True))
    return medians, ours_over_floor


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--batch-ms", type=float, default=20.0)
    parser.add_argument("--only", help="rows whose operation contains this text")
    args = parser.parse_args()
    app = make_app()
    ns, headers = namespace(app)
    print(
        f"{'operation':<30}{'floor µs':>10}{'ours µs':>10}{'ours/floor':>12}{'target':>8}{'FJE µs':>10}{'FJE/ours':>10}"
    )
    with app.test_request_context("/", base_url="http://internal/", headers=headers):
        request.cookies  # noqa: B018  parsed once, as in a view that has looked at its cookies
        for operation, target, ours, floor, other in ROWS:
            if args.only and args.only not in operation:
                continue
            stmts = [ours, floor, other if fje is not None else None]
            (ours_t, floor_t, other_t), ratio = measure(stmts, ns, args.rounds, args.batch_ms / 1000)
            verdict = f"≤{target:.2f}" if target else ""
            if target and ratio > target:
                verdict += " !"
            other_cols = (
                f"{other_t * 1e6:>10.2f}{other_t / ours_t:>10.2f}" if other_t else f"{'':>10}{'':>10}"
            )
            print(
                f"{operation:<30}{floor_t * 1e6:>10.2f}{ours_t * 1e6:>10.2f}{ratio:>12.3f}{verdict:>8}{other_cols}"
            )


if __name__ == "__main__":
    main()
