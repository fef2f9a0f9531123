"""What a view of the demo reaches through the application it runs in."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, cast
from urllib.parse import urlencode

from flask import current_app, request

from vok_token.flask import TokenManager
from vok_token.hosts import split_host_port

if TYPE_CHECKING:
    from vok_token.demo.sites import Demo

EXTENSION = "vok_token_demo"
PORTAL = "portal"
APPLICATIONS = {"app1": "App One", "app2": "App Two"}
TITLES = {PORTAL: "Portal", **APPLICATIONS}


@dataclasses.dataclass(frozen=True)
class Site:
    """One of the demo's sites: its name and the demo it belongs to."""

    name: str
    demo: Demo

    @property
    def title(self) -> str:
        return TITLES[self.name]

    @property
    def is_portal(self) -> bool:
        return self.name == PORTAL


def site() -> Site:
    return cast(Site, current_app.extensions[EXTENSION])


def tokens() -> TokenManager:
    return cast(TokenManager, current_app.extensions["vok_token"].manager)


def site_url(name: str, path: str = "/", **query: Any) -> str:
    """An absolute URL on one of the demo's sites, with the scheme and port of this request.

    The host is made of the site's name and the configured root domain, never of what the
    request's Host header says; its port is used only where that is a plain host[:port].
    """
    parsed = split_host_port(request.host)
    port = f":{parsed[1]}" if parsed and parsed[1] else ""
    url = f"{request.scheme}://{name}.{site().demo.root_domain}{port}{path}"
    return f"{url}?{urlencode(query)}" if query else url
