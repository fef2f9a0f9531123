"""Serves the demo: ``python -m vok_token.demo [--port 8000]``."""

from __future__ import annotations

import argparse
import re
import sys
from typing import Any

from werkzeug.serving import WSGIRequestHandler, make_server

from vok_token.demo.sites import TITLES, DemoSettings, create_demo


class RequestLog(WSGIRequestHandler):
    """Logs requests without their query strings: the demo's links carry tokens there."""

    def log_request(self, code: Any = "-", size: Any = "-") -> None:
        self.requestline = re.sub(r"\?\S*", "", self.requestline)
        super().log_request(code, size)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vok_token.demo",
        description="A root portal and two applications sharing login state through vok_token's cookies.",
        epilog="Keys come from VOK_TOKEN_DEMO_KEYS (whitespace-separated, the first signs, each at least "
        "64 bytes); without it one key is made at random for this run. VOK_TOKEN_DEMO_ACCESS_LIFETIME "
        "sets the access tokens' lifetime in seconds and VOK_TOKEN_DEMO_PASSWORD the demo users' password.",
    )
    parser.add_argument("--port", type=int, default=8000, help="port to serve on, 0 for any free one (8000)")
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    parser.add_argument("--domain", default="vok.localhost", help="root domain of the sites (vok.localhost)")
    args = parser.parse_args(argv)
    try:
        settings = DemoSettings.from_environment(root_domain=args.domain)
    except ValueError as error:
        parser.error(str(error))
    server = make_server(
        args.bind, args.port, create_demo(settings), threaded=True, request_handler=RequestLog
    )
    print(f"vok-token demo on {args.bind}:{server.port}, access tokens live {settings.access_lifetime} s:")
    for name, title in TITLES.items():
        print(f"  {title:8} http://{name}.{settings.root_domain}:{server.port}/")
    print("Open the portal, log in as alice or bob; Ctrl-C stops.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
