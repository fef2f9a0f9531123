"""The native sources keep the layers that src/native/README.md states: includes point downward."""

import pathlib
import re

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "src" / "native"
PYTHON_HEADERS = re.compile(r"^#include <(pybind11/|Python\.h|structmember\.h)", re.MULTILINE)


def allowed_includes():
    """Directory -> the directories its sources may include from, read from the README's table."""
    rows = re.findall(r"^\| `(\w+)/` \|[^|]*\| ([^|]*) \|$", (NATIVE / "README.md").read_text(), re.MULTILINE)
    return {directory: set(re.findall(r"`(\w+)/`", cell)) for directory, cell in rows}


def test_the_table_names_every_directory():
    assert set(allowed_includes()) == {path.name for path in NATIVE.iterdir() if path.is_dir()}


def test_includes_point_downward_only():
    allowed = allowed_includes()
    wrong = []
    for source in sorted(NATIVE.glob("*/*.[ch]pp")):
        layer = source.parent.name
        for included in re.findall(r'^#include "(\w+)/', source.read_text(), re.MULTILINE):
            if included not in allowed[layer]:
                wrong.append(f"{source.relative_to(NATIVE)} includes {included}/")
        if "host" not in allowed[layer] and PYTHON_HEADERS.search(source.read_text()):
            wrong.append(f"{source.relative_to(NATIVE)} includes a Python header")
    assert wrong == []
