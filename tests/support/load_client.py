"""Many browsers against the load sites under gunicorn, each response checked.

Used by ``bench/bench_load.py`` (the long run, by hand) and ``tests/test_load.py`` (the short
one, in CI). Everything goes to 127.0.0.1: the server is started here on a socket bound to
a free loopback port, and each browser connects there while naming its site in the ``Host``
header (and, as the one proxy in front would, in ``X-Forwarded-Host``).

A browser is a thread with its own keep-alive connection and its own ``http.cookiejar``
cookie jar, which keeps cookies by the site's host name, ``Domain`` and ``Path`` as a browser
does: the root header (``Domain=<root domain>``) goes to every site, the token cookies only
to the site that wrote them. Each browser is one user and repeats, until its time or the
run's request budget is spent:

1. log in at the portal; its page;
2. the cross-app login: the portal's handoff to app1 and to app2 (``vok_token``), or simply
   app1's and app2's pages with the shared cookies (Flask-JWT-Extended); their pages;
3. a few pages and form posts on random sites, with pauses;
4. a wait until the access token has run out, then a page: it must come back refreshed
   (implicitly with ``vok_token``; with Flask-JWT-Extended the browser's script gets a 401,
   posts to ``/refresh`` and asks again, as its documentation has it);
5. with ``vok_token.flask``: a cross-site form post to ``/logout``, which must be refused;
6. the logout at a random site, then each site's page: all three must answer 401;
7. with ``vok_token.flask``: the refresh token and login id copied before the logout, sent
   alone to a random site: where the server records logouts in a store (``revokes``), it
   must be refused; without a store it renews the login, and that is counted, not checked.

Every answer is checked against what the browser's cookies say it should be, computed here
from the cookies and the key ring file at that moment (a token counts if a key of the ring
verifies it and it has not run out, and with ``vok_token.flask`` if its login id is the one
the marker cookie names; a root header marked logged out ends every login):
a 5xx or a failed connection is an error; a page of another user is a mismatch; a refused
request that should have succeeded, or the other way round, is a failure. A request during
which the key ring file changed may go either way and is counted as such.
"""

import base64
import collections
import http.client
import json
import os
import random
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from http.cookiejar import CookieJar
from urllib.parse import urlencode, urlsplit

import jwt

from support.load_apps import DOMAIN, PASSWORD, SITES, USER_COUNT, key_id, secret_of, user_id

# The folder that holds the support package, for gunicorn's --pythonpath.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

UNAUTHENTICATED = {401, 422}  # Flask-JWT-Extended answers 422 for a token that does not verify
ACCESS = {"ext": "vok_access_token", "raw": "vok_access_token", "fje": "access_token_cookie"}
REFRESH = {"ext": "vok_refresh_token", "raw": "vok_refresh_token", "fje": "refresh_token_cookie"}
ROOT_HEADER = "vok_root_header_token"
MARKER = "vok_login"
HOSTILE_FORWARDED = "evil.example"


def new_key():
    return secrets.token_urlsafe(64)


def write_ring(path, keys):
    """Replaces the key ring file in one step, as a deployment would."""
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write("\n".join(keys) + "\n")
    os.replace(temporary, path)


class RingReader:
    """The ring as the browsers' checks see it: the file, read again when it changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.keys = ()

    def current(self):
        info = os.stat(self.path)
        stamp = (info.st_ino, info.st_mtime_ns, info.st_size)
        with self.lock:
            if stamp != self.stamp:
                with open(self.path, encoding="utf-8") as file:
                    self.keys = tuple(line.strip() for line in file if line.strip())
                self.stamp = stamp
            return self.keys


# -- the server -------------------------------------------------------------------------------


class Server:
    """gunicorn with several worker processes and threads, on a free port of 127.0.0.1.

    It serves the load sites of ``stack``; or ``app`` (a gunicorn application such as
    ``"vok_token.demo:create_demo()"``, found on ``pythonpath``) with ``env`` added to the
    environment (``base_env``, this process's by default), where ``ready_path`` answers 2xx to
    4xx once it serves. ``access_log`` names a file for gunicorn's access log, each line the
    serving worker's process id, the request and its status (``workers_of`` reads it).
    """

    def __init__(
        self,
        stack,
        keys_file,
        access_lifetime,
        workers=2,
        threads=4,
        log=None,
        *,
        app=None,
        env=None,
        ready_path="/__ready",
        access_log=None,
        pythonpath=TESTS,
        base_env=None,
    ):
        self.stack = stack
        self.keys_file = keys_file
        self.access_lifetime = access_lifetime
        self.workers = workers
        self.threads = threads
        self.log = log
        self.app = app or f'support.load_apps:create("{stack}")'
        self.env = env or {}
        self.ready_path = ready_path
        self.access_log = access_log
        self.pythonpath = pythonpath
        self.base_env = os.environ if base_env is None else base_env
        self.process = None
        self.port = None

    def start(self, ready_timeout=60):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1024)
        self.port = listener.getsockname()[1]
        env = dict(
            self.base_env,
            LOAD_KEYS_FILE=self.keys_file or "",
            LOAD_ACCESS_LIFETIME=str(self.access_lifetime),
            LOAD_DOMAIN=DOMAIN,
            **self.env,
        )
        command = [
            sys.executable, "-m", "gunicorn",
            "--workers", str(self.workers),
            "--threads", str(self.threads),
            "--worker-class", "gthread",
            "--bind", f"fd://{listener.fileno()}",
            "--pythonpath", self.pythonpath,
            "--keep-alive", "30",
            "--timeout", "60",
            "--graceful-timeout", "5",
            "--log-level", "warning",
            *(["--access-logfile", self.access_log, "--access-logformat", "%(p)s %(m)s %(U)s %(s)s"]
              if self.access_log else []),
            self.app,
        ]  # fmt: skip
        output = open(self.log, "ab") if self.log else subprocess.DEVNULL  # noqa: SIM115  closed below
        try:
            self.process = subprocess.Popen(
                command, env=env, pass_fds=[listener.fileno()], stdout=output, stderr=output
            )
        finally:
            listener.close()  # the server holds its own copy
            if output is not subprocess.DEVNULL:
                output.close()
        deadline = time.monotonic() + ready_timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"gunicorn for {self.app} exited with {self.process.returncode}")
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            try:
                connection.request("GET", self.ready_path)
                if 200 <= connection.getresponse().status < 500:
                    return self
            except OSError:
                pass
            finally:
                connection.close()
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"gunicorn for {self.app} did not answer within {ready_timeout} s")

    def cpu_seconds(self):
        """CPU time (user and system) used so far by the gunicorn master and its workers."""
        pids = [self.process.pid]
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children", encoding="ascii") as file:
                pids += [int(pid) for pid in file.read().split()]
        except OSError:
            return float("nan")
        ticks = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat", encoding="ascii") as file:
                    fields = file.read().rpartition(")")[2].split()
            except OSError:
                continue
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=15)

    def workers_of(self, path):
        """Which worker process answered each request for ``path`` so far, with its status."""
        try:
            with open(self.access_log, encoding="utf-8") as file:
                lines = file.read().splitlines()
        except FileNotFoundError:
            return []
        return [(pid, status) for pid, method, url, status in (line.split() for line in lines) if url == path]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# -- the checks -------------------------------------------------------------------------------


def verify(stack, token, kind, uid, keys, now, login_id=None):
    """True if a key of the ring verifies a token of this kind for uid that has not run out
    (with ``vok_token.flask``, of the login ``login_id``), False if not, None if it runs out
    within a second of now (either answer is right)."""
    if not token:
        return False
    try:
        if stack == "fje":
            wanted = jwt.get_unverified_header(token).get("kid")
            candidates = [key for key in keys if key_id(key) == wanted]
        else:
            candidates = keys
        for key in candidates:
            try:
                claims = jwt.decode(token, key, algorithms=["HS512"], options={"verify_exp": False})
            except jwt.PyJWTError:
                continue
            if stack == "fje":
                if claims.get("type") != kind or claims.get("sub") != uid:
                    return False
            elif (
                claims.get("name") != kind
                or claims.get("user_id") != uid
                or not of_login(stack, claims, login_id)
            ):
                return False
            remaining = claims["exp"] - now
            return None if abs(remaining) < 1.5 else remaining > 0
    except jwt.PyJWTError:
        return False
    return False


def of_login(stack, claims, login_id):
    """Whether a verified token's claims belong to the login the marker names (always, where
    the stack has no login ids)."""
    return stack != "ext" or (claims.get("token_info") or {}).get("login_id") == login_id


def either(a, b):
    """Three-valued or."""
    if a is True or b is True:
        return True
    if a is None or b is None:
        return None
    return False


def root_logged_out(value):
    if not value:
        return False
    try:
        root = json.loads(base64.b64decode(value.strip('"')).decode())
    except ValueError:
        return False
    return isinstance(root, dict) and bool(root) and not root.get("login", True)


class Stats:
    def __init__(self):
        self.counts = collections.Counter()
        self.latencies = collections.defaultdict(list)
        self.samples = []
        self.lock = threading.Lock()

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] += n

    def problem(self, name, detail):
        with self.lock:
            self.counts[name] += 1
            if len(self.samples) < 20:
                self.samples.append(f"{name}: {detail}")

    def latency(self, kind, seconds):
        with self.lock:
            self.counts["requests"] += 1
            self.latencies[kind].append(seconds)

    def merge(self, other):
        self.counts.update(other["counts"])
        for kind, values in other["latencies"].items():
            self.latencies[kind].extend(values)
        self.samples.extend(other["samples"][: max(0, 20 - len(self.samples))])

    def export(self):
        return {"counts": dict(self.counts), "latencies": dict(self.latencies), "samples": list(self.samples)}


class Budget:
    def __init__(self, requests, deadline):
        self.left = requests
        self.deadline = deadline
        self.lock = threading.Lock()

    def take(self):
        if time.monotonic() >= self.deadline:
            return False
        with self.lock:
            if self.left <= 0:
                return False
            self.left -= 1
            return True


class OutOfBudget(Exception):
    pass


class CookieResponse:
    """What http.cookiejar needs of a response."""

    def __init__(self, message):
        self.message = message

    def info(self):
        return self.message


class Browser:
    def __init__(self, stack, number, port, ring, stats, budget, rng, think, revokes=False):
        self.stack = stack
        self.revokes = revokes
        self.uid = user_id(number % USER_COUNT)
        self.port = port
        self.ring = ring
        self.stats = stats
        self.budget = budget
        self.rng = rng
        self.think = think
        self.jar = CookieJar()
        self.connection = None

    # -- transport

    def url(self, site, path):
        return f"http://{site}.{DOMAIN}:{self.port}{path}"

    def cookies_for(self, site, path="/"):
        request = urllib.request.Request(self.url(site, path))
        self.jar.add_cookie_header(request)
        header = request.get_header("Cookie") or request.unredirected_hdrs.get("Cookie", "")
        return dict(part.split("=", 1) for part in header.split("; ") if "=" in part)

    def send(self, kind, method, site, path, form=None, headers=None, cookies=None):
        """One request; returns (status, message, body, keys before, keys after). With
        ``cookies`` (a Cookie header), those are sent instead of the jar's, and the answer's
        cookies are not kept."""
        if not self.budget.take():
            raise OutOfBudget
        url = self.url(site, path)
        request = urllib.request.Request(url, method=method)
        if cookies is None:
            self.jar.add_cookie_header(request)
        else:
            request.add_header("Cookie", cookies)
        host = f"{site}.{DOMAIN}:{self.port}"
        sent = {"Host": host, "Accept": "application/json", "Connection": "keep-alive"}
        # The proxy in front appends the host it was asked for to what the client sent; with
        # vok_token.flask the client sends a hostile value of its own in front of it.
        sent["X-Forwarded-Host"] = f"{HOSTILE_FORWARDED}, {host}" if self.stack != "raw" else host
        cookie = request.get_header("Cookie") or request.unredirected_hdrs.get("Cookie")
        if cookie:
            sent["Cookie"] = cookie
        body = None
        if method == "POST":
            sent["Sec-Fetch-Site"] = "same-origin"
            sent["Origin"] = f"http://{host}"
            sent["Content-Type"] = "application/x-www-form-urlencoded"
            body = urlencode(form or {}).encode()
        sent.update(headers or {})
        keys_before = self.ring.current()
        start = time.perf_counter()
        for attempt in (1, 2):
            fresh = self.connection is None
            if fresh:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                self.connection.request(method, path, body=body, headers=sent)
                response = self.connection.getresponse()
                data = response.read()
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError) as error:
                self.connection.close()
                self.connection = None
                # A kept-alive connection the server had closed: send again on a new one,
                # as browsers do. On a new connection this is an error.
                if fresh or attempt == 2:
                    self.stats.problem("errors", f"{method} {url}: {error!r}")
                    return 0, None, b"", keys_before, self.ring.current()
                self.stats.add("reconnects")
        elapsed = time.perf_counter() - start
        keys_after = self.ring.current()
        self.stats.latency(kind, elapsed)
        if response.status >= 500:
            self.stats.problem("errors", f"{method} {url}: {response.status} {data[:200]!r}")
        if cookies is None:
            self.jar.extract_cookies(CookieResponse(response.msg), request)
        for header in response.msg.get_all("Set-Cookie") or []:
            for attribute in header.split(";")[1:]:
                name, _, value = attribute.strip().partition("=")
                if name.lower() == "domain" and value.lstrip(".").lower() != DOMAIN:
                    self.stats.problem("errors", f"a cookie for another domain: {header}")
        if response.getheader("Connection", "").lower() == "close":
            self.connection.close()
            self.connection = None
        return response.status, response.msg, data, keys_before, keys_after

    def close(self):
        if self.connection is not None:
            self.connection.close()

    # -- the checks

    def expected(self, site, keys):
        """Whether this browser's cookies for site log it in: True, False or None (either)."""
        cookies = self.cookies_for(site)
        if self.stack != "fje" and root_logged_out(cookies.get(ROOT_HEADER)):
            return False
        now = time.time()
        if self.stack == "fje":
            kinds = ("access", "refresh")
        else:
            kinds = ("vok_access_token", "vok_refresh_token")
        marker = cookies.get(MARKER)
        access = verify(self.stack, cookies.get(ACCESS[self.stack]), kinds[0], self.uid, keys, now, marker)
        refresh = verify(self.stack, cookies.get(REFRESH[self.stack]), kinds[1], self.uid, keys, now, marker)
        return either(access, refresh)

    def check_page(self, status, body, expected, what):
        """Checks a page's answer; returns whether it came back logged in."""
        if status == 200:
            try:
                page = json.loads(body)
            except ValueError:
                self.stats.problem("errors", f"{what}: not JSON: {body[:200]!r}")
                return False
            if page.get("user") != self.uid or page.get("data") != secret_of(self.uid):
                self.stats.problem("mismatches", f"{what}: {self.uid} got {page.get('user')!r}")
            if page.get("profile", {}).get("user_name") != self.uid:
                self.stats.problem(
                    "mismatches", f"{what}: {self.uid} got the profile {page.get('profile')!r}"
                )
            if expected is False:
                self.stats.problem("failures", f"{what}: logged in where the cookies say logged out")
            if page.get("refreshed"):
                self.stats.add("refreshes")
            return True
        if status in UNAUTHENTICATED:
            if expected is True:
                self.stats.problem("failures", f"{what}: {status} where the cookies say logged in")
            return False
        if status:
            self.stats.problem("failures", f"{what}: unexpected status {status} {body[:200]!r}")
        return False

    def page(self, site, post=False):
        """A page or a form post; with Flask-JWT-Extended a 401 makes the script refresh and
        ask again. Returns whether the browser was served logged in."""
        keys = self.ring.current()
        expected = self.expected(site, keys)
        had_access = ACCESS[self.stack] in self.cookies_for(site)
        method, path, kind = ("POST", "/notes", "post") if post else ("GET", "/me", "page")
        form = {"note": f"note of {self.uid} " + "x" * self.rng.randrange(200)} if post else None
        status, _, body, before, after = self.send(kind, method, site, path, form)
        if before != after or before != keys:
            expected = None
            self.stats.add("either_way")
        if self.stack == "fje" and status in UNAUTHENTICATED:
            refresh_status, _, _, before2, after2 = self.send("refresh", "POST", site, "/refresh")
            if before2 != after2:
                expected = None
            if refresh_status == 200:
                self.stats.add("refreshes")
                status, _, body, before3, after3 = self.send(kind, method, site, path, form)
                if before3 != after3:
                    expected = None
        served = self.check_page(status, body, expected, f"{method} {site}{path}")
        cookies = self.cookies_for(site)
        if (
            not served
            and expected is False
            and REFRESH[self.stack] in cookies
            and (self.stack == "fje" or not root_logged_out(cookies.get(ROOT_HEADER)))
        ):
            self.stats.add("refused_retired_key")  # a refresh token whose key was retired
        if served:
            answer = json.loads(body)
            # Served without an access token (it ran out): the access token was renewed.
            if self.stack != "fje" and not had_access and not answer.get("refreshed"):
                self.stats.problem("failures", f"{method} {site}{path}: served without a refresh")
            if post and not answer.get("note", "").startswith(f"note of {self.uid} "):
                self.stats.problem("mismatches", f"POST {site}/notes: the note came back changed")
        return served

    # -- the flow

    def login(self):
        form = {"user": self.uid, "password": PASSWORD}
        status, _, body, _, _ = self.send("login", "POST", "portal", "/login", form)
        if status != 303:
            self.stats.problem("failures", f"login of {self.uid}: {status} {body[:200]!r}")
            return False
        self.stats.add("logins")
        return self.page("portal")

    def cross_app_login(self, app):
        if self.stack == "fje":  # the cookies are the root domain's: nothing to hand over
            served = self.page(app)
            self.stats.add("cross_app_logins", served)
            return served
        keys = self.ring.current()
        expected = self.expected("portal", keys)
        status, message, body, before, after = self.send("handoff", "GET", "portal", f"/go/{app}")
        if status != 303:
            if status in UNAUTHENTICATED and (expected is not True or before != after):
                return False
            self.stats.problem("failures", f"handoff to {app}: {status} {body[:200]!r}")
            return False
        location = urlsplit(message["Location"])
        if location.hostname != f"{app}.{DOMAIN}" or location.port != self.port:
            self.stats.problem("failures", f"handoff to {app} sent the browser to {message['Location']}")
            return False
        status, message, body, before, after = self.send(
            "sso", "GET", app, f"{location.path}?{location.query}"
        )
        if status != 303:
            retired = before != after or before != keys
            if not (status == 400 and retired):
                self.stats.problem("failures", f"sso at {app}: {status} {body[:200]!r}")
            return False
        served = self.page(app)
        self.stats.add("cross_app_logins", served)
        return served

    def wait_for_refresh(self, lifetime):
        """Waits until the access token has run out, then a page must renew it."""
        if time.monotonic() + lifetime + 1.0 > self.budget.deadline:
            return
        time.sleep(lifetime + self.rng.uniform(0.3, 1.0))
        site = self.rng.choice(SITES)
        cookies = self.cookies_for(site)
        # Flask-JWT-Extended gives its cookies a fixed Max-Age; the token inside runs out.
        if self.stack != "fje" and ACCESS[self.stack] in cookies:
            self.stats.problem("failures", f"the access cookie outlived its Max-Age at {site}")
        self.page(site)

    def attack(self):
        """Another site's page posts a logout form here: refused, and still logged in after."""
        headers = {"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"}
        status, _, body, _, _ = self.send("attack", "POST", "portal", "/logout", {}, headers)
        if status == 403:
            self.stats.add("attacks_refused")
        else:
            self.stats.problem("failures", f"a cross-site logout got {status} {body[:200]!r}")

    def logout_everywhere(self):
        site = self.rng.choice(SITES)
        cookies = self.cookies_for(site)
        copied = (cookies.get(REFRESH[self.stack]), cookies.get(MARKER))
        status, _, body, _, _ = self.send("logout", "POST", site, "/logout")
        if status != 200:
            self.stats.problem("failures", f"logout at {site}: {status} {body[:200]!r}")
            return
        for other in SITES:
            if self.page(other):
                self.stats.problem(
                    "failures", f"{self.uid} still logged in at {other} after the logout at {site}"
                )
        self.stats.add("logouts_checked")
        if self.stack == "ext" and all(copied):
            self.replay(*copied)

    def replay(self, refresh, login_id):
        """The refresh token and login id copied before the logout, sent alone (no root header,
        so nothing says logged out) to a random site, as another browser would send them."""
        site = self.rng.choice(SITES)
        cookies = f"{REFRESH[self.stack]}={refresh}; {MARKER}={login_id}"
        status, _, body, _, _ = self.send("replay", "GET", site, "/me", cookies=cookies)
        if status == 200:
            if self.revokes:
                self.stats.problem(
                    "failures", f"a copied refresh token of {self.uid} served after the logout"
                )
            else:
                self.stats.add("copied_refresh_served")
        elif status in UNAUTHENTICATED:
            self.stats.add("copied_refresh_refused")
        elif status:
            self.stats.problem("failures", f"a copied refresh token: {status} {body[:200]!r}")

    def run(self, lifetime):
        # Browsers arrive spread over an access token's lifetime, not as one herd that logs
        # in, waits and logs out in step.
        time.sleep(min(self.rng.uniform(0, lifetime), max(0.0, self.budget.deadline - time.monotonic())))
        try:
            while True:
                if not self.login():
                    continue
                for app in ("app1", "app2"):
                    self.cross_app_login(app)
                for _ in range(self.rng.randrange(2, 6)):
                    self.page(self.rng.choice(SITES), post=self.rng.random() < 0.3)
                    time.sleep(self.rng.uniform(0, self.think))
                self.wait_for_refresh(lifetime)
                if self.stack == "ext":
                    self.attack()
                self.logout_everywhere()
                self.stats.add("cycles")
        except OutOfBudget:
            pass
        finally:
            self.close()


def run_browsers(
    stack, port, keys_file, browsers, requests, seconds, lifetime, first=0, seed=0, think=0.2, revokes=False
):
    """Runs `browsers` browser threads until `requests` requests or `seconds` are spent."""
    stats = Stats()
    budget = Budget(requests, time.monotonic() + seconds)
    ring = RingReader(keys_file)
    threads = []
    for number in range(first, first + browsers):
        browser = Browser(
            stack, number, port, ring, stats, budget, random.Random(seed * 100003 + number), think, revokes
        )
        thread = threading.Thread(target=browser.run, args=(lifetime,), daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join(timeout=seconds + 120)
    stats.counts["stuck_browsers"] = sum(thread.is_alive() for thread in threads)
    return stats.export()


def _worker(arguments):
    return run_browsers(*arguments)


def run_load(
    stack,
    port,
    keys_file,
    *,
    browsers,
    requests,
    seconds,
    lifetime,
    processes=1,
    rotate=(),
    seed=0,
    think=0.2,
    revokes=False,
):
    """The whole load on one server: browsers in `processes` processes, and `rotate`, a list
    of (seconds into the run, new key list) written to the key ring file on time. ``revokes``
    says that the server records logouts in a store shared by its workers.

    Returns (Stats, wall seconds)."""
    import multiprocessing

    stats = Stats()
    start = time.monotonic()
    stop = threading.Event()

    def rotator():
        for at, keys in rotate:
            if stop.wait(max(0.0, start + at - time.monotonic())):
                return
            write_ring(keys_file, keys)

    rotation = threading.Thread(target=rotator, daemon=True)
    rotation.start()
    share = [browsers // processes + (i < browsers % processes) for i in range(processes)]
    firsts = [sum(share[:i]) for i in range(processes)]
    jobs = [
        (
            stack,
            port,
            keys_file,
            share[i],
            requests // processes,
            seconds,
            lifetime,
            firsts[i],
            seed + i,
            think,
            revokes,
        )
        for i in range(processes)
    ]
    if processes == 1:
        results = [_worker(jobs[0])]
    else:
        with multiprocessing.get_context("spawn").Pool(processes) as pool:
            results = pool.map(_worker, jobs)
    wall = time.monotonic() - start
    stop.set()
    rotation.join(timeout=5)
    for result in results:
        stats.merge(result)
    return stats, wall


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
