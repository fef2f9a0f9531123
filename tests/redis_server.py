"""A redis-server of the tests' own on a free loopback port, a primary with a replica and
three Sentinels, and loopback servers that only pretend to be Redis: one answering garbage,
one that never answers, one that hangs up.

Used by tests/test_store.py, tests/test_store_redis_*.py and bench/bench_store.py.
"""

import contextlib
import functools
import os
import pathlib
import selectors
import shutil
import socket
import subprocess
import threading
import time

BINARY = "redis-server"
MISSING = f"{BINARY} is not installed (Debian: apt-get install redis-server)"
SENTINEL_MISSING = "redis-sentinel is not installed (Debian: apt-get install redis-sentinel)"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RedisServer:
    """redis-server on 127.0.0.1, keeping nothing on disk; ``url`` names it once started.
    ``options`` are more command-line options (``"--replicaof", "127.0.0.1", "6379"``)."""

    def __init__(self, directory, *options):
        self.directory = str(directory)
        self.options = [str(option) for option in options]
        self.process = None
        self.port = None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self, attempts=3):
        binary = shutil.which(BINARY)
        if binary is None:
            raise FileNotFoundError(MISSING)
        log = os.path.join(self.directory, "redis.log")
        for _ in range(attempts):  # another process may take the free port first
            self.port = free_port()
            # fmt: off
            self.process = subprocess.Popen(
                [binary, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
                 "--appendonly", "no", "--dir", self.directory, "--logfile", log, *self.options],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            # fmt: on
            if self._answers_ping(deadline=time.monotonic() + 10):
                return self
            self.stop()
        with open(log, errors="replace") as file:
            raise RuntimeError(f"redis-server did not start; its log ends:\n{file.read()[-2000:]}")

    def stop(self):
        _stop(self.process)
        self.process = None

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash would."""
        if self.process is not None:
            self.process.kill()
            self.process.wait(timeout=10)
            self.process = None

    def _answers_ping(self, deadline):
        while time.monotonic() < deadline and self.process.poll() is None:
            with (
                contextlib.suppress(OSError),
                socket.create_connection(("127.0.0.1", self.port), timeout=1) as connection,
            ):
                connection.sendall(b"PING\r\n")
                if connection.recv(64).startswith(b"+PONG"):
                    return True
            time.sleep(0.05)
        return False


def _stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def sentinel_command():
    """The command that starts a Sentinel from a configuration file, or None."""
    if shutil.which("redis-sentinel"):
        return [shutil.which("redis-sentinel")]
    return None


class SentinelGroup:
    """A primary, one replica of it and ``count`` Sentinels watching them as the service
    ``SERVICE``, all on 127.0.0.1, keeping nothing on disk. The Sentinels call the primary
    down after 1 s of silence and agree with a quorum of two. ``url`` names the group as a
    ``redis+sentinel://`` URL once started; ``stop`` ends every process."""

    SERVICE = "vok"

    def __init__(self, directory, count=3):
        self.directory = pathlib.Path(directory)
        self.count = count
        self.primary = None
        self.replica = None
        self.sentinels = []  # (port, process)
        self.clients = {}  # port: redis.Redis

    @property
    def url(self):
        hosts = ",".join(f"127.0.0.1:{port}" for port, _ in self.sentinels)
        return f"redis+sentinel://{hosts}/{self.SERVICE}/0"

    def start(self, deadline=60):
        deadline = time.monotonic() + deadline
        command = sentinel_command()
        if command is None:
            raise FileNotFoundError(SENTINEL_MISSING)
        try:
            (self.directory / "primary").mkdir(exist_ok=True)
            (self.directory / "replica").mkdir(exist_ok=True)
            self.primary = RedisServer(self.directory / "primary").start()
            self.replica = RedisServer(
                self.directory / "replica", "--replicaof", "127.0.0.1", self.primary.port
            ).start()
            _until(
                deadline,
                "the replica did not catch up with the primary",
                lambda: self._client(self.replica.port).info("replication").get("master_link_status") == "up",
            )
            for n in range(self.count):
                self.sentinels.append(self._start_sentinel(command, n))
            _until(
                deadline,
                "the Sentinels did not find the replica and each other",
                lambda: all(self._knows_everyone(port) for port, _ in self.sentinels),
            )
        except BaseException:
            self.stop()
            raise
        return self

    def primary_port(self):
        """The primary's port as a majority of the Sentinels name it, or None."""
        ports = []
        for port, _ in self.sentinels:
            with contextlib.suppress(Exception):  # a Sentinel that does not answer has no say
                ports.append(int(self._client(port).sentinel_get_master_addr_by_name(self.SERVICE)[1]))
        best = max(set(ports), key=ports.count, default=None)
        return best if ports.count(best) > self.count // 2 else None

    def wait_for_failover(self, old_port, deadline=30):
        """Waits until the Sentinels name another primary and it says it is one."""
        deadline = time.monotonic() + deadline

        def moved():
            port = self.primary_port()
            return port not in (None, old_port) and self._client(port).info("replication")["role"] == "master"

        _until(deadline, "the Sentinels did not promote the replica", moved)

    def stop(self):
        for client in self.clients.values():
            client.close()
        self.clients = {}
        for _, process in self.sentinels:
            _stop(process)
        self.sentinels = []
        for server in (self.replica, self.primary):
            if server is not None:
                server.stop()

    def _start_sentinel(self, command, n):
        directory = self.directory / f"sentinel-{n}"
        directory.mkdir(exist_ok=True)
        for _ in range(3):  # another process may take the free port first
            port = free_port()
            config = directory / "sentinel.conf"
            config.write_text(
                f"port {port}\nbind 127.0.0.1\ndir {directory}\nlogfile {directory}/sentinel.log\n"
                f"sentinel monitor {self.SERVICE} 127.0.0.1 {self.primary.port} 2\n"
                f"sentinel down-after-milliseconds {self.SERVICE} 1000\n"
                f"sentinel failover-timeout {self.SERVICE} 3000\n"
            )
            process = subprocess.Popen(
                [*command, str(config)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            try:
                _until(time.monotonic() + 10, "", functools.partial(self._answers, process, port))
                return port, process
            except TimeoutError:
                _stop(process)
        raise RuntimeError(f"redis-sentinel did not start; see {directory}/sentinel.log")

    def _answers(self, process, port):
        return process.poll() is None and self._client(port).ping()

    def _knows_everyone(self, port):
        master = self._client(port).sentinel_master(self.SERVICE)
        return master["num-slaves"] == 1 and master["num-other-sentinels"] == self.count - 1

    def _client(self, port):
        import redis

        if port not in self.clients:
            self.clients[port] = redis.Redis(
                port=port, socket_timeout=1, socket_connect_timeout=1, protocol=2
            )
        return self.clients[port]


def _until(deadline, message, condition):
    """Polls `condition` (errors count as False) until it holds, or raises TimeoutError
    with `message` at `deadline`."""
    while time.monotonic() < deadline:
        with contextlib.suppress(Exception):
            if condition():
                return
        time.sleep(0.05)
    raise TimeoutError(message)


class FakeRedis:
    """A loopback server that reads the commands a client sends and answers each with
    ``reply(name)``: bytes to write, SILENT (writes nothing, keeps the connection open) or
    HANG_UP (closes the connection). Between MULTI and EXEC it answers +QUEUED, as Redis does.
    A context manager; ``url`` names it."""

    SILENT = "silent"
    HANG_UP = "hang up"

    def __init__(self, reply):
        self.reply = reply
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.setblocking(False)
        self.url = f"redis://127.0.0.1:{self.listener.getsockname()[1]}/0"
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.listener.close()

    def _serve(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.listener, selectors.EVENT_READ)
            while not self.stopping.is_set():
                for key, _ in selector.select(timeout=0.05):
                    if key.fileobj is self.listener:
                        connection, _ = self.listener.accept()
                        selector.register(connection, selectors.EVENT_READ, data=_Session())
                    elif not self._answer(key.fileobj, key.data):
                        selector.unregister(key.fileobj)
                        key.fileobj.close()
            for key in list(selector.get_map().values()):
                if key.fileobj is not self.listener:
                    key.fileobj.close()

    def _answer(self, connection, session):
        """Answers the commands complete so far; False once the connection is to be closed."""
        try:
            received = connection.recv(65536)
        except OSError:
            return False
        if not received:
            return False
        session.buffer += received
        names, session.buffer = split_commands(session.buffer)
        for name in names:
            if session.queued and name != b"EXEC":
                answer = b"+QUEUED\r\n"
            else:
                session.queued = name == b"MULTI"
                answer = self.reply(name)
            if answer == self.HANG_UP:
                return False
            if answer != self.SILENT:
                connection.sendall(answer)
        return True


class _Session:
    def __init__(self):
        self.buffer = b""
        self.queued = False


def split_commands(buffer):
    """The names of the complete commands (RESP arrays of bulk strings) at the start of
    ``buffer``, and the rest of it."""
    names = []
    while True:
        try:
            header, rest = buffer.split(b"\r\n", 1)
            arguments = []
            for _ in range(int(header[1:])):
                length, rest = rest.split(b"\r\n", 1)
                size = int(length[1:])
                if len(rest) < size + 2:
                    raise ValueError("incomplete")
                arguments.append(rest[:size])
                rest = rest[size + 2 :]
        except ValueError:
            return names, buffer
        names.append(arguments[0].upper())
        buffer = rest


def always(answer):
    """A reply for FakeRedis: the same answer to every command, the handshake's included."""
    return lambda name: answer


def like_redis(**answers):
    """A reply for FakeRedis: the handshake answered as an older Redis does (no HELLO, so
    redis-py speaks RESP2), MULTI with +OK, and each command named in ``answers`` (SET=...,
    EXISTS=..., EXEC=...) with its answer."""

    def reply(name):
        if name == b"HELLO":
            return b"-ERR unknown command 'HELLO'\r\n"
        return answers.get(name.decode(), b"+OK\r\n")

    return reply


def closed_port_url():
    """The URL of a loopback port where nothing listens."""
    return f"redis://127.0.0.1:{free_port()}/0"
