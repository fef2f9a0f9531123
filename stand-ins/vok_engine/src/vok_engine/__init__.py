"""A minimal stand-in for the application framework's ``vok_engine`` package.

Only the access-control list class is provided, with the two operations that
``vok_token`` uses: its display form, and rebuilding a list from that form.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any


class Acl:
    """An access-control list: a list of ``[resource, permission]`` pairs."""

    def __init__(self, rules: Iterable[Iterable[Any]] = ()) -> None:
        self.rules = [[str(resource), str(permission)] for resource, permission in rules]

    def get_display_data(self) -> dict[str, Any]:
        """The display form: a mapping whose "content" is the list of pairs."""
        return {"content": [list(rule) for rule in self.rules]}

    @classmethod
    def from_display(cls, content: Iterable[Iterable[Any]]) -> Acl:
        """Rebuild an access-control list from the "content" of its display form."""
        return cls(content)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Acl):
            return NotImplemented
        return self.rules == other.rules

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Acl({self.rules!r})"
