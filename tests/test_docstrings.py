"""The public docstrings share one shape: a one-line summary, short sentences, and a
``:param name:`` for every parameter (the API page is made from them)."""

from __future__ import annotations

import dataclasses
import inspect
import re
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support.prose import LONGEST, sentences, words

import vok_token.flask
import vok_token.store

#: The longest average sentence, over all the public docstrings.
AVERAGE = 17.0

_FIELD = re.compile(r"^:(param|raises|returns|type|rtype)\b[^:]*:\s*")


def _public(module: Any) -> Iterator[tuple[str, object]]:
    for name in module.__all__:
        value = getattr(module, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            yield f"{module.__name__}.{name}", value


def documented() -> Iterator[tuple[str, object, Callable[..., Any] | None]]:
    """Each public function, class and method: its name, itself and the callable whose
    parameters its docstring names (None where it has none of its own)."""
    seen: set[str] = set()
    for path, value in [*_public(vok_token.flask), *_public(vok_token.store)]:
        if path in seen:
            continue
        seen.add(path)
        if inspect.isfunction(value):
            yield path, value, value
            continue
        assert inspect.isclass(value)
        yield path, value, _constructor(value)
        for name, member in vars(value).items():
            if name.startswith("_"):
                continue
            if isinstance(member, staticmethod | classmethod):
                member = member.__func__
            if inspect.isfunction(member):
                yield f"{path}.{name}", member, member
            elif isinstance(member, property):
                yield f"{path}.{name}", member, None


def _constructor(cls: type) -> Callable[..., Any] | None:
    """The class itself where its own ``__init__`` takes parameters the class docstring
    names; a dataclass documents its fields with ``#:`` comments instead."""
    if dataclasses.is_dataclass(cls):
        return None
    own = any("__init__" in vars(base) for base in cls.__mro__ if base.__module__.startswith("vok_token"))
    return cls if own else None


PUBLIC = list(documented())


def _parameters(function: Callable[..., Any]) -> list[str]:
    return [name for name in inspect.signature(function).parameters if name not in ("self", "cls")]


def _prose(doc: str) -> list[str]:
    """The docstring's sentences: each paragraph, and each field without its name."""
    found: list[str] = []
    for paragraph in re.split(r"\n\s*\n", doc):
        fields = re.split(r"\n(?=:)", paragraph.strip())
        for field in fields:
            text = " ".join(line.strip() for line in field.splitlines())
            found.extend(sentences(_FIELD.sub("", text)))
    return found


def test_the_public_names_are_found() -> None:
    names = {path for path, _, _ in PUBLIC}
    assert {
        "vok_token.flask.TokenManager.login",
        "vok_token.flask.login_required",
        "vok_token.flask.CurrentUser",
        "vok_token.store.Store.add",
        "vok_token.store.Watch.contains",
        "vok_token.store.SQLiteStore",
        "vok_token.store.store_from_url",
    } <= names


@pytest.mark.parametrize(("path", "obj", "function"), PUBLIC, ids=[path for path, _, _ in PUBLIC])
def test_docstring_shape(path: str, obj: object, function: Callable[..., Any] | None) -> None:
    doc = inspect.getdoc(obj)
    assert doc, f"{path} has no docstring"
    lines = doc.splitlines()
    assert len(lines) == 1 or not lines[1].strip(), f"{path}: the summary is more than one line"
    assert lines[0].endswith(".") and len(sentences(lines[0])) == 1, (
        f"{path}: the summary is not one sentence"
    )
    long = [text for text in _prose(doc) if words(text) > LONGEST]
    assert not long, f"{path}: sentences over {LONGEST} words: {long}"
    if function is not None:
        missing = [name for name in _parameters(function) if f":param {name}:" not in doc]
        assert not missing, f"{path}: no :param: for {missing}"


def test_sentences_are_short_on_average() -> None:
    counts = [words(text) for _, obj, _ in PUBLIC for text in _prose(inspect.getdoc(obj) or "")]
    assert sum(counts) / len(counts) <= AVERAGE
