"""The modules of vok_token.flask import one another without a circle, so each reads on its
own: every import counts, at module level, for type checking only, or inside a function."""

import ast
import pathlib
import re

import vok_token.flask

PACKAGE = pathlib.Path(vok_token.flask.__file__).parent


def imports(source: pathlib.Path) -> set[str]:
    """The modules of the package that ``source`` imports anywhere ("__init__" for the package)."""
    found = set()
    for node in ast.walk(ast.parse(source.read_text())):
        if isinstance(node, ast.ImportFrom) and node.module == "vok_token.flask":
            found |= {a.name if (PACKAGE / f"{a.name}.py").exists() else "__init__" for a in node.names}
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("vok_token.flask."):
            found.add(node.module.split(".")[2])
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[:2] == ["vok_token", "flask"]:
                    found.add(parts[2] if len(parts) > 2 else "__init__")
    return found


def cycle(graph: dict[str, set[str]]) -> list[str]:
    """A circle of imports in ``graph`` (its modules in order, the first again at the end), or []."""
    done: set[str] = set()

    def visit(module: str, path: list[str]) -> list[str]:
        if module in path:
            return path[path.index(module) :] + [module]
        if module in done:
            return []
        for imported in sorted(graph.get(module, ())):
            if found := visit(imported, [*path, module]):
                return found
        done.add(module)
        return []

    for module in sorted(graph):
        if found := visit(module, []):
            return found
    return []


def test_the_modules_import_one_another_without_a_circle():
    graph = {source.stem: imports(source) for source in PACKAGE.glob("*.py")}
    assert " -> ".join(cycle(graph)) == ""


def test_each_module_imports_only_those_the_package_docstring_lists_before_it():
    listing = vok_token.flask.__doc__.partition("One module per job")[2]
    layers = [
        name for name in dict.fromkeys(re.findall(r"``(\w+)``", listing)) if (PACKAGE / f"{name}.py").exists()
    ]
    assert sorted(layers) == sorted(
        source.stem for source in PACKAGE.glob("*.py") if source.stem != "__init__"
    )
    upward = {
        name: imports(PACKAGE / f"{name}.py") - set(layers[:index]) for index, name in enumerate(layers)
    }
    assert {name: found for name, found in upward.items() if found} == {}


def test_a_circle_is_found_and_named():
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"b"}, "d": set()}) == ["b", "c", "b"]
    assert cycle({"a": {"b"}, "b": set()}) == []
