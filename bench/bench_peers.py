"""This extension beside Flask-JWT-Extended and Flask-Login, request by request.

Run by hand from the root of the checkout (in .venv, with ``pip install -e .[bench]``;
``PYTHONPATH=tests`` finds tests/redis_server.py for the Redis variant, which is skipped
where redis-server is missing):

    PYTHONPATH=tests python bench/bench_peers.py [--rounds 9] [--number 1000]
    PYTHONPATH=tests python bench/bench_peers.py --instructions [--number 200]   (needs valgrind)
    PYTHONPATH=tests python bench/bench_peers.py --steps [--variants memory]      (needs valgrind)

Four Flask applications with the same views: a page that shows the user's name (GET /page),
a form posted to it (POST /page), a login (POST /login), a logout (POST /logout) and the
renewal of the access token. One app has no authentication at all: the baseline, whose cost
is taken from each of the others to give what the authentication adds ("auth"). The others
are this extension (``vok_token.flask.TokenManager``), Flask-JWT-Extended and Flask-Login.

The login checks the form's password against a SHA-256 digest made in advance, the same in
every app: a real password hash (Werkzeug's scrypt, tens of milliseconds) is left out of
every figure. Each login
and each logout is of a user of its own, so that no user gathers logins as the bench goes
on. The renewal is this extension's implicit refresh (the page asked for without the access
token: the refresh token renews it inside the request) and Flask-JWT-Extended's refresh
view (``jwt_required(refresh=True)``, issuing a new access token in cookies); Flask-Login
has none. For Flask-JWT-Extended it is an extra request (after a 401, and before the page
is asked for again), which the figure does not count. The bare app's figure for the renewal
is its page.

Every request is a browser's: HTTPS (``wsgi.url_scheme``), the host ``app.example.org``, a
User-Agent, ``Accept``, and for a POST ``Origin`` and ``Sec-Fetch-Site: same-origin``. The
cookies are those the app's login set (a plain jar: a name, its value). Settings:

- this extension: its defaults, with one key of 64+ bytes and ``VOK_TOKEN_STORE`` as the
  variant says. Over HTTPS its default Secure cookies (with ``__Host-`` names) need nothing
  else.
- Flask-JWT-Extended: cookies only, HS512, its CSRF protection on (its default for cookies:
  double submit, the token in ``X-CSRF-TOKEN`` or, with ``JWT_CSRF_CHECK_FORM``, in a form's
  ``csrf_token`` field, as its docs show for forms), ``JWT_COOKIE_SECURE = True``, the user
  found by ``user_lookup_loader``.
- Flask-Login: its defaults (the user's id in Flask's signed session cookie, session
  protection "basic", remember me off), a ``SECRET_KEY`` of 64+ bytes.

Variants, a table each: ``memory`` and ``sqlite`` (a file in a temporary folder) give this
extension that store and leave the peers as they come, with nothing that a logout could end
elsewhere. ``redis`` (a redis-server on a free loopback port) gives every app what ends a
login everywhere: this extension that store; Flask-JWT-Extended a blocklist in Redis as its
docs show (``token_in_blocklist_loader`` asks Redis for the token's ``jti``; the logout adds
the ``jti`` of the access and of the refresh token); Flask-Login server-side sessions
(Flask-Session 0.8's Redis backend, its defaults: a permanent session, written again at
every request).

Each request is a prepared WSGI environ sent to ``app.wsgi_app``; every answer is checked
(status, the user's name in the body, the cookies set) before anything is measured. The apps
take turns in every round, in an order that turns; each cell is ``--number`` requests, and
the tables give medians over ``--rounds`` rounds. ``--instructions`` counts each cell under
callgrind instead (as bench/count_instructions.py does): a figure that does not depend on
what else the machine is doing.

``--steps`` breaks this extension's GET, login and logout down, under callgrind: the
instructions of each method of the native token class that the extension calls (with all
that method calls, PyJWT among it), counted from callgrind's profile of the C++ function
behind it, the calls per request (counted apart, by wrapping the methods), and the rest of
what the extension adds. The rest is Python (the hooks, the cookie header's parsing, the
store, ``g``, the Vary header, the decorator), which callgrind does not name function by
function.
"""

import argparse
import atexit
import collections
import hashlib
import hmac
import inspect
import io
import itertools
import re
import shutil
import statistics
import tempfile
import time

import flask
from callgrind import count_loops, inclusive_from_python, profiled_loops, total  # beside this script
from vok_engine import Acl
from werkzeug.test import EnvironBuilder

from vok_token.flask import TokenManager, current_user, login_required
from vok_token.token import FlaskToken

KEY = "bench-peers-signing-key-" + "k" * 64
SECRET_KEY = "bench-peers-session-key-" + "s" * 64
PASSWORD = "bench-peers-passphrase"
HOST = "app.example.org"
BROWSER = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0"}
PAGE_HEADERS = {**BROWSER, "Accept": "text/html", "Sec-Fetch-Site": "none"}
POST_HEADERS = {
    **BROWSER,
    "Accept": "text/html",
    "Origin": f"https://{HOST}",
    "Sec-Fetch-Site": "same-origin",
}
FORM = {"title": "draft", "body": "x" * 500}

REQUESTS = ("GET, logged in", "POST form, logged in", "login", "logout", "renew the access token")
APPS = ("bare", "this ext", "FJE", "Flask-Login")


# -- users: the same table and password check in every app ----------------------------------------


class User:
    """A user as every app finds it; the attributes Flask-Login asks for included."""

    is_authenticated = True
    is_active = True
    is_anonymous = False

    def __init__(self, user_id, name):
        self.id = user_id
        self.name = name
        self.password = hashlib.sha256(PASSWORD.encode()).digest()

    def get_id(self):
        return self.id


USERS = {"alice": User("alice", "Alice")}
_numbers = itertools.count()


def new_user():
    """A user of its own for one login: nobody gathers logins as the bench goes on."""
    number = next(_numbers)
    user = USERS[f"user{number}"] = User(f"user{number}", f"User {number}")
    return user


def check_login(form):
    """The user whose password the form gives, or None. SHA-256 stands in for a password hash."""
    user = USERS.get(form.get("user", ""))
    if user is None or not hmac.compare_digest(
        user.password, hashlib.sha256(form.get("password", "").encode()).digest()
    ):
        return None
    return user


# -- the four apps --------------------------------------------------------------------------------


def bare_app():
    app = flask.Flask("bench_bare")

    @app.get("/page")
    def page():
        return f"Hello, {USERS['alice'].name}"

    @app.post("/page")
    def post():
        return f"Saved {flask.request.form['title']} for {USERS['alice'].name}"

    @app.post("/login")
    def login():
        user = check_login(flask.request.form)
        if user is None:
            return "Wrong user name or password.", 401
        return f"Welcome, {user.name}"

    @app.post("/logout")
    def logout():
        return f"Goodbye, {USERS['alice'].name}"

    return app


def extension_app(store):
    app = flask.Flask("bench_extension")
    app.config["VOK_TOKEN_KEYS"] = [KEY]
    app.config["VOK_TOKEN_STORE"] = store
    tokens = TokenManager(app)
    acl = Acl([["mail/*", "read"]])

    @tokens.user_loader
    def load_user(user_id, token_info):
        user = USERS.get(user_id)
        return None if user is None else (acl, {"name": user.name})

    @app.get("/page")
    @login_required
    def page():
        return f"Hello, {current_user.profile['name']}"

    @app.post("/page")
    @login_required
    def post():
        return f"Saved {flask.request.form['title']} for {current_user.profile['name']}"

    @app.post("/login")
    def login():
        user = check_login(flask.request.form)
        if user is None:
            return "Wrong user name or password.", 401
        response = flask.make_response(f"Welcome, {user.name}")
        return tokens.login(response, user.id, acl, {"name": user.name})

    @app.post("/logout")
    def logout():
        name = current_user.profile["name"] if current_user.is_authenticated else "nobody"
        return tokens.logout(flask.make_response(f"Goodbye, {name}"))

    return app


def fje_app(redis_url=None):
    """Flask-JWT-Extended in cookies; with ``redis_url``, a blocklist of token ids in Redis."""
    import redis
    from flask_jwt_extended import (
        JWTManager,
        create_access_token,
        create_refresh_token,
        decode_token,
        get_jwt,
        jwt_required,
        set_access_cookies,
        set_refresh_cookies,
        unset_jwt_cookies,
    )
    from flask_jwt_extended import current_user as jwt_user

    app = flask.Flask("bench_fje")
    app.config.update(
        JWT_SECRET_KEY=KEY,
        JWT_ALGORITHM="HS512",
        JWT_TOKEN_LOCATION=["cookies"],
        JWT_COOKIE_SECURE=True,
        JWT_COOKIE_CSRF_PROTECT=True,
        JWT_CSRF_CHECK_FORM=True,
    )
    jwt = JWTManager(app)

    @jwt.user_lookup_loader
    def user_lookup(jwt_header, jwt_data):
        return USERS.get(jwt_data["sub"])

    blocklist = None
    if redis_url is not None:
        blocklist = redis.Redis.from_url(redis_url, socket_timeout=5)
        atexit.register(blocklist.close)

        @jwt.token_in_blocklist_loader
        def revoked(jwt_header, jwt_payload):
            return blocklist.get(f"blocked:{jwt_payload['jti']}") is not None

    @app.get("/page")
    @jwt_required()
    def page():
        return f"Hello, {jwt_user.name}"

    @app.post("/page")
    @jwt_required()
    def post():
        return f"Saved {flask.request.form['title']} for {jwt_user.name}"

    @app.post("/login")
    def login():
        user = check_login(flask.request.form)
        if user is None:
            return "Wrong user name or password.", 401
        response = flask.make_response(f"Welcome, {user.name}")
        set_access_cookies(response, create_access_token(identity=user.id))
        set_refresh_cookies(response, create_refresh_token(identity=user.id))
        return response

    @app.post("/refresh")
    @jwt_required(refresh=True)
    def refresh():
        response = flask.make_response(f"Renewed, {jwt_user.name}")
        set_access_cookies(response, create_access_token(identity=jwt_user.id))
        return response

    @app.post("/logout")
    @jwt_required()
    def logout():
        response = flask.make_response(f"Goodbye, {jwt_user.name}")
        if blocklist is not None:
            # Both tokens of the login, each until it would have expired.
            now = int(time.time())
            access = get_jwt()
            refresh = decode_token(flask.request.cookies[app.config["JWT_REFRESH_COOKIE_NAME"]])
            with blocklist.pipeline(transaction=False) as pipe:
                for claims in (access, refresh):
                    pipe.set(f"blocked:{claims['jti']}", "", ex=max(claims["exp"] - now, 1))
                pipe.execute()
        unset_jwt_cookies(response)
        return response

    return app


def flask_login_app(redis_url=None):
    """Flask-Login on Flask's session cookie; with ``redis_url``, Flask-Session's Redis sessions."""
    import redis
    from flask_login import LoginManager, login_user, logout_user
    from flask_login import current_user as login_current_user
    from flask_login import login_required as login_login_required

    app = flask.Flask("bench_flask_login")
    app.config["SECRET_KEY"] = SECRET_KEY
    if redis_url is not None:
        from flask_session import Session

        client = redis.Redis.from_url(redis_url, socket_timeout=5)
        atexit.register(client.close)
        app.config.update(SESSION_TYPE="redis", SESSION_REDIS=client)
        Session(app)
    manager = LoginManager(app)

    @manager.user_loader
    def load_user(user_id):
        return USERS.get(user_id)

    @app.get("/page")
    @login_login_required
    def page():
        return f"Hello, {login_current_user.name}"

    @app.post("/page")
    @login_login_required
    def post():
        return f"Saved {flask.request.form['title']} for {login_current_user.name}"

    @app.post("/login")
    def login():
        user = check_login(flask.request.form)
        if user is None:
            return "Wrong user name or password.", 401
        login_user(user)
        return f"Welcome, {user.name}"

    @app.post("/logout")
    @login_login_required
    def logout():
        name = login_current_user.name
        logout_user()
        return f"Goodbye, {name}"

    return app


# -- requests as a browser sends them ---------------------------------------------------------------


def environ_maker(method, path, headers, cookies, form=None):
    """A function that gives a new WSGI environ of this request at each call."""
    headers = dict(headers)
    if cookies:
        headers["Cookie"] = "; ".join(f"{name}={value}" for name, value in cookies.items())
    builder = EnvironBuilder(
        path,
        base_url=f"https://{HOST}",
        method=method,
        headers=headers,
        data=form,
        environ_base={"REMOTE_ADDR": "203.0.113.7"},
    )
    template = builder.get_environ()
    body = template["wsgi.input"].read()
    return lambda: {**template, "wsgi.input": io.BytesIO(body)}


def send(app, environ):
    """Sends one request through the app's WSGI entry, as a server would: (status, headers, body)."""
    answer = []

    def start_response(status, headers, exc_info=None):
        answer[:] = [status, headers]

    chunks = app.wsgi_app(environ, start_response)
    try:
        body = b"".join(chunks)
    finally:
        getattr(chunks, "close", lambda: None)()
    return answer[0], answer[1], body


def cookie_jar(headers, jar=()):
    """The jar after these response headers: a cookie set is kept, one expired is dropped."""
    jar = dict(jar)
    for name, value in headers:
        if name.lower() == "set-cookie":
            pair, _, attributes = value.partition(";")
            cookie, _, cookie_value = pair.partition("=")
            attributes = attributes.lower()
            if "max-age=0" in attributes or "expires=thu, 01 jan 1970" in attributes:
                jar.pop(cookie, None)
            else:
                jar[cookie] = cookie_value
    return jar


def cookies_set(headers):
    return {value.partition("=")[0] for name, value in headers if name.lower() == "set-cookie"}


class Contender:
    """One app and the requests a browser sends it. ``prepare(request, n)`` gives n environs
    of the request, each with the name of the user its answer must end with; ``cookies``
    names the cookies each answer must set (none where a request is not named)."""

    def __init__(self, name, app, access_cookie=None, csrf=None, renewal=None, cookies=None):
        self.name = name
        self.app = app
        self.access_cookie = access_cookie
        self.csrf = csrf  # (form field and cookie, refresh header and cookie) of double submit
        self.renewal = renewal  # (method, path) of the renewal, or None
        self.cookies = cookies or {}  # request: the cookies its answer must set
        self.alice = self.log_in(USERS["alice"])

    def log_in(self, user):
        """The jar of a browser that has just logged ``user`` in."""
        status, headers, body = send(self.app, self.login(user)())
        if status != "200 OK" or body != f"Welcome, {user.name}".encode():
            raise AssertionError(f"{self.name}: the login of {user.id} gave {status} {body[:200]!r}")
        return cookie_jar(headers)

    def login(self, user):
        return environ_maker("POST", "/login", POST_HEADERS, {}, {"user": user.id, "password": PASSWORD})

    def form(self, jar, fields=()):
        fields = dict(fields)
        if self.csrf is not None:
            fields[self.csrf[0][0]] = jar[self.csrf[0][1]]
        return fields

    def prepare(self, request, number):
        jar = self.alice
        if request == "GET, logged in":
            make = environ_maker("GET", "/page", PAGE_HEADERS, jar)
        elif request == "POST form, logged in":
            make = environ_maker("POST", "/page", POST_HEADERS, jar, self.form(jar, FORM))
        elif request == "login":
            users = [new_user() for _ in range(number)]
            return [(self.login(user)(), user.name) for user in users]
        elif request == "logout" and self.name == "bare":  # nobody to log out: the same view
            make = self.logout({})
        elif request == "logout":
            users = [new_user() for _ in range(number)]
            return [(self.logout(self.log_in(user))(), user.name) for user in users]
        else:
            method, path = self.renewal
            jar = {name: value for name, value in jar.items() if name != self.access_cookie}
            headers = PAGE_HEADERS if method == "GET" else POST_HEADERS
            if self.csrf is not None:
                header, cookie = self.csrf[1]
                headers = {**headers, header: jar[cookie]}
            make = environ_maker(method, path, headers, jar)
        return [(make(), "Alice") for _ in range(number)]

    def logout(self, jar):
        return environ_maker("POST", "/logout", POST_HEADERS, jar, self.form(jar))

    def requests(self):
        return [request for request in REQUESTS if request != REQUESTS[-1] or self.renewal is not None]

    def check(self, request):
        """Sends the request twice and checks each answer: 200, the user's name, the cookies."""
        for environ, name in self.prepare(request, 2):
            status, headers, body = send(self.app, environ)
            problem = None
            if status != "200 OK" or not body.endswith(name.encode()):
                problem = f"{status} {body[:200]!r}"
            elif cookies_set(headers) != self.cookies.get(request, set()):
                problem = (
                    f"cookies set {sorted(cookies_set(headers))}, not {sorted(self.cookies.get(request, ()))}"
                )
            if problem:
                raise AssertionError(f"{self.name}, {request}: {problem}")


def contenders(variant, url):
    """The four apps of a variant, each checked on every request it answers."""
    ext = extension_app(url)
    tokens = ext.extensions["vok_token"].token_class
    token_cookies = {tokens.ACCESS_TOKEN_NAME, tokens.REFRESH_TOKEN_NAME, tokens.REFRESH_SIGNAL_NAME}
    header_cookies = {tokens.ROOT_HEADER_TOKEN_NAME, tokens.APP_HEADER_TOKEN_NAME, "vok_login"}
    fje_cookies = {"access_token_cookie", "refresh_token_cookie", "csrf_access_token", "csrf_refresh_token"}
    peers_url = url if variant == "redis" else None
    session = {"session"} if variant == "redis" else set()  # Flask-Session writes it at every request
    apps = [
        Contender("bare", bare_app(), renewal=("GET", "/page")),
        Contender(
            "this ext",
            ext,
            tokens.ACCESS_TOKEN_NAME,
            renewal=("GET", "/page"),
            cookies={
                "login": token_cookies | header_cookies,
                "logout": token_cookies | header_cookies,
                REQUESTS[-1]: {tokens.ACCESS_TOKEN_NAME},
            },
        ),
        Contender(
            "FJE",
            fje_app(peers_url),
            "access_token_cookie",
            csrf=(("csrf_token", "csrf_access_token"), ("X-CSRF-TOKEN", "csrf_refresh_token")),
            renewal=("POST", "/refresh"),
            cookies={
                "login": fje_cookies,
                "logout": fje_cookies,
                REQUESTS[-1]: {"access_token_cookie", "csrf_access_token"},
            },
        ),
        Contender(
            "Flask-Login",
            flask_login_app(peers_url),
            cookies={"login": {"session"}, "logout": {"session"}, REQUESTS[0]: session, REQUESTS[1]: session},
        ),
    ]
    for contender in apps:
        for request in contender.requests():
            contender.check(request)
    return apps


def variants(names):
    """{variant: the store URL this extension gets}, for those of ``names`` that can run here."""
    folder = tempfile.mkdtemp(prefix="bench-peers-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    urls = {"memory": "memory://", "sqlite": f"sqlite:////{folder.lstrip('/')}/logins.db"}
    if "redis" in names:
        try:
            from redis_server import RedisServer  # tests/redis_server.py, on PYTHONPATH
        except ImportError:
            print("Redis left out: run with PYTHONPATH=tests")
        else:
            if shutil.which("redis-server") is None:
                print("Redis left out: redis-server is not installed (Debian: apt-get install redis-server)")
            else:
                server = RedisServer(folder).start()
                atexit.register(server.stop)
                urls["redis"] = server.url
    return {name: urls[name] for name in names if name in urls}


# -- measuring ----------------------------------------------------------------------------------


def run_all(app, environs):
    """Sends each prepared request, as ``send`` does, keeping nothing."""

    def start_response(status, headers, exc_info=None):
        pass

    wsgi = app.wsgi_app
    for environ, _ in environs:
        chunks = wsgi(environ, start_response)
        for _ in chunks:
            pass
        chunks.close()


def cells(apps):
    """(request, app name, contender) in the order the apps take turns."""
    return [
        (request, contender.name, contender)
        for request in REQUESTS
        for contender in apps
        if request in contender.requests()
    ]


def timed(args):
    for variant, url in variants(args.variants).items():
        apps = contenders(variant, url)
        times = {}
        for round in range(args.rounds):
            # The apps take turns in every round, in an order that turns.
            for request, name, contender in cells(apps[:: -1 if round % 2 else 1]):
                environs = contender.prepare(request, args.number)
                start = time.perf_counter()
                run_all(contender.app, environs)
                elapsed = time.perf_counter() - start
                times.setdefault((request, name), []).append(elapsed / args.number * 1e6)
        medians = {cell: statistics.median(values) for cell, values in times.items()}
        print(f"\n{variant}: µs per request, median of {args.rounds} rounds of {args.number}")
        table(medians, "µs", "{:.1f}")


def table(figures, unit, form):
    """The Markdown table of a variant: the bare app's figure, what each peer adds to it, the ratios."""
    print(
        f"| request | bare {unit} | this ext auth {unit} | FJE auth {unit} | Flask-Login auth {unit} "
        "| ratio to FJE | ratio to Flask-Login |"
    )
    print("|---|---|---|---|---|---|---|")
    for request in REQUESTS:
        bare = figures[request, "bare"]
        auth = {name: figures[request, name] - bare for name in APPS[1:] if (request, name) in figures}
        ours = auth["this ext"]
        cells = [form.format(bare)] + [form.format(auth[name]) if name in auth else "–" for name in APPS[1:]]
        ratios = [f"{ours / auth[name]:.2f}" if name in auth else "–" for name in APPS[2:]]
        print(f"| {request} | " + " | ".join(cells + ratios) + " |")


def count_inside(args):
    """The process callgrind measures: every cell warmed up first, then one exec() of a loop of
    ``--number`` requests per cell (with ``--steps``, of the bare app and this extension, for
    the requests that ``steps`` breaks down)."""
    every = {variant: contenders(variant, url) for variant, url in variants(args.variants).items()}
    if args.steps:
        every = {variant: apps[:2] for variant, apps in every.items()}
    for apps in every.values():  # every path warmed up (lazy imports among them), uncounted
        for request, _, contender in cells(apps):
            run_all(contender.app, contender.prepare(request, 3))
    for variant, apps in every.items():
        for request, name, contender in cells(apps):
            if args.steps and request not in STEPS:
                continue
            environs = contender.prepare(request, args.number)
            print(f"LOOP {variant}\t{request}\t{name}", flush=True)
            exec("run_all(app, environs)", {"run_all": run_all, "app": contender.app, "environs": environs})  # noqa: S102


def counted(args):
    """Instructions per request, counted by callgrind: the same figure on a busy machine."""
    arguments = [f"--number={args.number}", f"--variants={','.join(args.variants)}"]
    loops = count_loops(__file__, arguments)
    figures = {}
    for (variant, request, name), count in loops:
        figures.setdefault(variant, {})[request, name] = count / args.number
    for variant, cells_of_variant in figures.items():
        print(f"\n{variant}: instructions per request, {args.number} requests a cell")
        table(cells_of_variant, "instr", "{:,.0f}")


# What ``--steps`` breaks down, and the methods of the native token class, by the name of the
# C++ function behind each (vok::parse_access_token), as callgrind's profile names them.
STEPS = ("GET, logged in", "login", "logout")
NATIVE_METHOD = re.compile(r"vok::unpack<&vok::(\w+)>")


def counted_calls(contender, request):
    """{method: calls per request} of the token class's methods that Python code calls (not
    one method inside another), over one request sent with each method wrapped in a counter.
    Callgrind's own call counts include the calls made while it was not counting."""
    token_class = contender.app.extensions["vok_token"].token_class
    counts = collections.Counter()
    depth = [0]

    def counting(name, method):
        def call(cls, *args, **kwargs):
            if depth[0] == 0:
                counts[name] += 1
            depth[0] += 1
            try:
                return method.__get__(None, cls)(*args, **kwargs)
            finally:
                depth[0] -= 1

        return classmethod(call)

    environs = contender.prepare(request, 1)
    originals = {
        name: method
        for name in dir(FlaskToken)
        if isinstance(method := inspect.getattr_static(token_class, name), classmethod)
    }
    for name, method in originals.items():
        setattr(token_class, name, counting(name, method))
    try:
        run_all(contender.app, environs)
    finally:
        for name, method in originals.items():
            setattr(token_class, name, method)
    return counts


def steps(args):
    """This extension's GET, login and logout by step: the calls of the token class's methods made
    from Python, with what each cost (inclusive), and the rest of what the extension adds.

    Callgrind names C and C++ functions only: the methods of the native class are named
    (each with what it calls, PyJWT among it), the Python parts of the extension are not."""
    arguments = [f"--number={args.number}", f"--variants={','.join(args.variants)}", "--steps"]
    with profiled_loops(__file__, arguments) as loops:
        totals = {tuple(labels): total(part) / args.number for labels, part in loops}
        methods = {
            tuple(labels): inclusive_from_python(part, NATIVE_METHOD)
            for labels, part in loops
            if labels[2] != "bare"
        }
    for variant, url in variants(args.variants).items():
        contender = contenders(variant, url)[1]
        for request in STEPS:
            if (variant, request, "this ext") not in totals:
                continue
            whole, bare = totals[variant, request, "this ext"], totals[variant, request, "bare"]
            auth = whole - bare
            print(f"\n{request} ({variant}): instructions per request, {args.number} requests")
            print("| step | calls | instructions | share of auth |")
            print("|---|---|---|---|")
            print(f"| the request through this extension | | {whole:,.0f} | |")
            print(f"| the same request through the bare app | | {bare:,.0f} | |")
            print(f"| auth: what the extension adds | | {auth:,.0f} | 100 % |")
            native = methods[variant, request, "this ext"]
            calls = counted_calls(contender, request)
            for name, count in sorted(native.items(), key=lambda item: -item[1]):
                count /= args.number
                # A call past the app's class (FlaskToken.get_root_domain) is not counted: "–".
                print(f"| `{name}` | {calls[name] or '–'} | {count:,.0f} | {count / auth:.0%} |")
            rest = auth - sum(native.values()) / args.number
            print(f"| the rest, in Python | | {rest:,.0f} | {rest / auth:.0%} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--number", type=int, default=1000, help="requests per cell and round")
    parser.add_argument(
        "--variants",
        type=lambda text: text.split(","),
        default=["memory", "sqlite", "redis"],
        help="comma-separated: memory, sqlite, redis (default: all three)",
    )
    parser.add_argument(
        "--instructions", action="store_true", help="count instructions under callgrind instead of timing"
    )
    parser.add_argument(
        "--steps",
        action="store_true",
        help="count this extension's GET, login and logout under callgrind, by the token class's methods",
    )
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    unknown = set(args.variants) - {"memory", "sqlite", "redis"}
    if unknown:
        parser.error(f"unknown variants {sorted(unknown)}: choose among memory, sqlite and redis")
    if args.inside:
        count_inside(args)
    elif args.steps:
        steps(args)
    elif args.instructions:
        counted(args)
    else:
        timed(args)


if __name__ == "__main__":
    main()
