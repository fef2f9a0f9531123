"""The names every layer of the extension uses: the settings' prefix and the extension's key."""

from __future__ import annotations

from typing import Final

__all__ = ["EXTENSION", "PREFIX"]

#: The prefix of the extension's settings in ``app.config``.
PREFIX: Final = "VOK_TOKEN_"

#: The extension's key in ``app.extensions``, where each app's state is kept.
EXTENSION: Final = "vok_token"
