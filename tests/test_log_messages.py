"""One logger, ``"vok_token"``, for the extension and the stores; and every message they write
is listed on the docs' logging page (docs/guide/logging.md), found in the source by its call."""

import ast
import pathlib

import vok_token

SOURCE = pathlib.Path(vok_token.__file__).parent
MODULES = sorted(path for path in SOURCE.rglob("*.py") if "demo" not in path.relative_to(SOURCE).parts)


def calls(path):
    """Each call in the module at ``path``, with the name of the function it is made in."""
    found = []

    def visit(node, function):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                visit(child, child.name)
            else:
                if isinstance(child, ast.Call):
                    found.append((child, function))
                visit(child, function)

    visit(ast.parse(path.read_text()), "")
    return found


def test_the_package_has_one_logger_and_it_is_vok_token():
    made = {
        (str(path.relative_to(SOURCE)), ast.unparse(call.args[0]) if call.args else "")
        for path in MODULES
        for call, _ in calls(path)
        if isinstance(call.func, ast.Attribute) and call.func.attr == "getLogger"
    }
    # The second looks up the logger a record came from, where ServerLog decides whether
    # another handler takes it: it makes none.
    assert made == {("__init__.py", "'vok_token'"), ("flask/logging.py", "record.name")}
    assert vok_token.logger.name == "vok_token"
