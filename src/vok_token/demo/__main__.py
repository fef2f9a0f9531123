"""Serves the demo: ``python -m vok_token.demo [--port 8000] [--bind 127.0.0.1] [--db PATH]
[--redis URL]``.

Under gunicorn, every worker makes the demo with ``vok_token.demo:create_demo()``, its
settings from the environment (``FLASK_DEMO_DB``, ``FLASK_DEMO_REDIS``, ``FLASK_VOK_TOKEN_KEYS``).
"""

from __future__ import annotations

import argparse
import ipaddress
import logging
import re
import sys
from typing import Any

from werkzeug.serving import WSGIRequestHandler, make_server

from vok_token.demo.context import TITLES
from vok_token.demo.database import default_path
from vok_token.demo.sites import create_demo


class RequestLog(WSGIRequestHandler):
    """Logs requests without their query strings: the demo's links carry tokens there."""

    def log_request(self, code: Any = "-", size: Any = "-") -> None:
        self.requestline = re.sub(r"\?\S*", "", self.requestline)
        super().log_request(code, size)


def exposure_warning(bind: str) -> str | None:
    """A warning for an address other machines may reach; None for a loopback address."""
    name = bind.strip("[]").lower()
    if name == "localhost" or name.endswith(".localhost"):
        return None
    try:
        if ipaddress.ip_address(name).is_loopback:
            return None
    except ValueError:
        pass
    return (
        f"WARNING: --bind {bind} is not a loopback address: other machines may reach the demo. "
        "Anyone who reaches it can log in as the demo users with the password on the login page, "
        "and its cookies are sent over plain HTTP. Use it on a network you trust, or bind 127.0.0.1."
    )


def not_ready(environ: Any, start_response: Any) -> list[bytes]:
    """Stands for the demo between binding the port and building the sites; serves nothing."""
    start_response("503 Service Unavailable", [("Content-Type", "text/plain")])
    return [b"starting"]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vok_token.demo",
        description="A root portal and two applications sharing login state through vok_token's cookies.",
        epilog="Settings come from the environment with Flask's prefix: FLASK_VOK_TOKEN_KEYS "
        "(whitespace-separated keys of at least 64 bytes, the first signs; without it one key is made "
        "at random for this run), FLASK_VOK_TOKEN_ACCESS_TOKEN_LIFETIME (seconds, 30), "
        "FLASK_DEMO_PASSWORD (of the demo users), FLASK_DEMO_LOGIN_ATTEMPTS and FLASK_DEMO_LOGIN_WINDOW "
        "(login attempts allowed per user name and address in that many seconds; 5 in 300), and "
        "any other VOK_TOKEN_ setting of vok_token.flask. Mail goes to the console.",
    )
    parser.add_argument("--port", type=int, default=8000, help="port to serve on, 0 for any free one (8000)")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    parser.add_argument("--domain", help="root domain of the sites (vok.localhost)")
    parser.add_argument(
        "--db",
        help=f"the database file: users, outbox, key ring and, without --redis, what the processes share ({default_path()})",
    )
    parser.add_argument(
        "--redis", metavar="URL", help="a Redis server for the logouts, handoff nonces and login attempts"
    )
    args = parser.parse_args(argv)
    warning = exposure_warning(args.bind)
    if warning:
        print(warning, file=sys.stderr, flush=True)
    try:
        server = make_server(args.bind, args.port, not_ready, threaded=True, request_handler=RequestLog)
    except OSError as error:
        parser.exit(
            2, f"{parser.prog}: cannot listen on {args.bind} port {args.port}: {error.strerror or error}\n"
        )
    # The sites learn the port they are served on (--port 0 picks one): the links they mail carry it.
    settings: dict[str, Any] = {"DEMO_PORT": server.port}
    given = {"DEMO_ROOT_DOMAIN": args.domain, "DEMO_DB": args.db, "DEMO_REDIS": args.redis}
    settings.update({name: value for name, value in given.items() if value is not None})
    try:
        demo = create_demo(settings)
    except ValueError as error:
        server.server_close()
        parser.error(str(error))
    server.app = demo
    # The mail the demo would send (password-reset and confirmation links) is printed here.
    mail_log = logging.getLogger("vok_token.demo.mail")
    mail_log.setLevel(logging.INFO)
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("mail %(message)s"))
    mail_log.addHandler(handler)
    lifetime = demo.sites["portal"].config["VOK_TOKEN_ACCESS_TOKEN_LIFETIME"]
    print(
        f"vok-token demo on {args.bind}:{server.port}, access tokens live {lifetime} s, data in {demo.path}:"
    )
    for name, title in TITLES.items():
        print(f"  {title:8} http://{name}.{demo.root_domain}:{server.port}/")
    print("Open the portal, log in as alice or bob; mail is printed here; Ctrl-C stops.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        demo.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
