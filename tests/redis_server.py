"""A redis-server of the tests' own on a free loopback port, and loopback servers that only
pretend to be one: one answering garbage, one that never answers, one that hangs up.

Used by tests/test_store.py and bench/bench_store.py.
"""

import contextlib
import os
import selectors
import shutil
import socket
import subprocess
import threading
import time

BINARY = "redis-server"
MISSING = f"{BINARY} is not installed (Debian: apt-get install redis-server)"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RedisServer:
    """redis-server on 127.0.0.1, keeping nothing on disk; ``url`` names it once started."""

    def __init__(self, directory):
        self.directory = str(directory)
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
                 "--appendonly", "no", "--dir", self.directory, "--logfile", log],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
            # fmt: on
            if self._answers_ping(deadline=time.monotonic() + 10):
                return self
            self.stop()
        with open(log, errors="replace") as file:
            raise RuntimeError(f"redis-server did not start; its log ends:\n{file.read()[-2000:]}")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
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
