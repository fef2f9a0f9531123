"""``current_user`` in every template of an app the extension serves, as in its views."""

from __future__ import annotations

from vok_token.flask.user import CurrentUser, current_user

__all__ = ["user_context"]


def user_context() -> dict[str, CurrentUser]:
    """The context processor ``init_app`` installs. The user is read from the cookies only
    when a template uses it."""
    return {"current_user": current_user}
