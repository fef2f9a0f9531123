"""The demo's configuration of FlaskToken, made by subclassing."""

from __future__ import annotations

from vok_token.token import FlaskToken

#: The refresh token's cookie goes only to this path; everywhere else the refresh signal
#: tells a site that it may send the browser here for a new access token.
REFRESH_PATH = "/auth/refresh"


def token_classes(keys: list[str | bytes], access_lifetime: int) -> tuple[type[FlaskToken], type[FlaskToken]]:
    """A FlaskToken subclass for one demo, and a subclass of that for handing a login on."""

    class DemoToken(FlaskToken):
        ACCESS_TOKEN_LIFETIME = access_lifetime
        REFRESH_TOKEN_PATH = REFRESH_PATH

    # A list of its own, so that rotating keys here leaves FlaskToken.keys alone.
    DemoToken.keys = list(keys)

    class HandoffToken(DemoToken):
        # A confirmation token of a kind of its own, valid for a minute: the portal gives one
        # to an application in a redirect, and the application logs the user in with it.
        # Its name keeps it from passing for a real confirmation token, and the other way round.
        CONFIRM_TOKEN_NAME = "vok_demo_handoff"
        CONFIRM_TOKEN_LIFETIME = 60

    return DemoToken, HandoffToken
