"""A root portal and two applications on vok_token.flask, sharing login state through cookies.

``python -m vok_token.demo`` serves all three from one process on localhost. The sites are
told apart by host name under one root domain (portal.vok.localhost, app1.vok.localhost and
app2.vok.localhost by default), as a reverse proxy in front of them would do.
"""

from vok_token.demo.sites import DEFAULTS, Demo, create_demo

__all__ = ["DEFAULTS", "Demo", "create_demo"]
