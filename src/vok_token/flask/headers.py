"""The root header as an app's token class reads it: a header that cannot be written back
counts as none.

Anyone under the root domain can write the root header cookie. JSON text may hold an escaped
lone surrogate (``{"x": "\\ud800"}``): it decodes, but UTF-8 cannot encode it again, so a
logout or a login that switches the header's flag would fail on it. The app's token class
reads such a header as ``None``, a value that is no JSON object: the token readers then
ignore it, and ``remove_root_header_token`` and ``active_root_header_token`` (with them
``remove_all_tokens``, ``TokenManager.logout`` and ``login``) replace it with a well-formed
header, as they do any header that is not an object.
"""

from __future__ import annotations

import json
from typing import Any, Final

from vok_token.token import FlaskToken

__all__ = ["token_class_methods", "writable"]

_READ_ROOT_HEADER: Final = vars(FlaskToken)["get_root_header_token"].__func__


def writable(value: Any) -> bool:
    """Whether a decoded header value can be encoded again, as the class writes it."""
    try:
        json.dumps(value, ensure_ascii=False).encode()
    except UnicodeEncodeError:
        return False
    return True


def get_root_header_token(cls: type[FlaskToken], header_token: str = "") -> Any:
    """The decoded root header (``FlaskToken.get_root_header_token``), or None for a JSON
    object that holds text UTF-8 cannot encode."""
    value = _READ_ROOT_HEADER(cls, header_token)
    return value if not isinstance(value, dict) or writable(value) else None


def token_class_methods() -> dict[str, Any]:
    """The methods an app's token class overrides for the root header."""
    return {"get_root_header_token": classmethod(get_root_header_token)}
