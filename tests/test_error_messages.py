"""Every error message that vok_token.flask and vok_token.store raise has one shape: what
is wrong, then what to do, in sentences that start with a capital and end with a period."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[1] / "src" / "vok_token"
FILES = sorted([*(SOURCE / "flask").glob("*.py"), *(SOURCE / "store").glob("*.py")])

#: Exceptions that never leave the package: caught inside the stores, and shown as the
#: reason inside a StoreError's message; and Python's own form for a missing attribute.
INTERNAL = {"TimeoutError", "ConnectionError", "sqlite3.DatabaseError", "AttributeError"}


#: A placeholder for a value. The prefix of the settings reads as it is written.
HOLE = "\x00"


def _text(node: ast.expr, constants: dict[str, str]) -> str | None:
    """The message's literal text, each placeholder a HOLE (but the module's text
    constants); None where it is not literal."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.JoinedStr):
        parts = []
        for value in node.values:
            if isinstance(value, ast.Constant):
                parts.append(str(value.value))
            else:
                assert isinstance(value, ast.FormattedValue)
                name = ast.unparse(value.value)
                if name in ("PREFIX", "config.PREFIX"):
                    parts.append("VOK_TOKEN_")
                else:
                    parts.append(constants.get(name, HOLE + name + HOLE))
        return "".join(parts)
    return None


def messages() -> list[tuple[str, str]]:
    found = []
    for path in FILES:
        module = ast.parse(path.read_text(encoding="utf-8"))
        constants = {
            target.id: text
            for node in module.body
            if isinstance(node, ast.Assign)
            for target in node.targets
            if isinstance(target, ast.Name) and (text := _text(node.value, {})) is not None
        }
        for node in ast.walk(module):
            if not (isinstance(node, ast.Raise) and isinstance(node.exc, ast.Call) and node.exc.args):
                continue
            if ast.unparse(node.exc.func) in INTERNAL:
                continue
            text = _text(node.exc.args[0], constants)
            if text is not None:
                found.append((f"{path.relative_to(SOURCE)}:{node.lineno}", text))
    return found


MESSAGES = messages()


def test_the_messages_are_found() -> None:
    assert len(MESSAGES) > 100


@pytest.mark.parametrize(("where", "text"), MESSAGES, ids=[where for where, _ in MESSAGES])
def test_message_shape(where: str, text: str) -> None:
    shown = text.replace(HOLE, "|")
    assert text[0].isupper(), f"{where}: starts without a capital: {shown!r}"
    # A message may end with the text of the error it wraps, which is not ours to shape.
    ends_with_error = re.search(rf"{HOLE}[^{HOLE}]*error[^{HOLE}]*{HOLE}$", text)
    assert text.endswith(".") or ends_with_error, f"{where}: ends without a period: {shown!r}"
    literal = re.sub(rf"{HOLE}[^{HOLE}]*{HOLE}", "…", text)
    assert not re.search(r"[.!?] +[a-z]", literal), f"{where}: a sentence starts without a capital: {shown!r}"
