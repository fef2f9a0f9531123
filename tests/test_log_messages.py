"""One logger, ``"vok_token"``, for the extension and the stores; and every message they write
is listed on the docs' logging page (docs/guide/logging.md), found in the source by its call."""

import ast
import pathlib
import re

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
    to_root = [
        f"{path.relative_to(SOURCE)}:{call.lineno}"
        for path in MODULES
        for call, _ in calls(path)
        if isinstance(call.func, ast.Attribute)
        and isinstance(call.func.value, ast.Name)
        and call.func.value.id == "logging"
        and call.func.attr in LEVELS
    ]
    assert to_root == []  # logging.warning(...) writes to the root logger


# -- every message on the logging page ------------------------------------------------------------

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "guide" / "logging.md"
LEVELS = {"debug", "info", "warning", "error", "exception", "critical", "log"}
#: The words of a message its row on the page must show (values put in between them aside).
FIRST_WORDS = 6
#: ``%s``, ``%r``, ``%d`` in a message, or a value an f-string puts in.
PLACEHOLDER = re.compile(r"%[-#0 +]*\d*(?:\.\d+)?[sdrif]|\x00")


def message_of(call):
    """The message node of a logging call, or None for any other call. The store's report
    warnings count as messages: ``init_app`` logs each of them."""
    func = call.func
    if isinstance(func, ast.Name) and func.id == "report" and len(call.args) > 1:
        return call.args[1]
    if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name):
        if func.value.id == "logger" and func.attr in LEVELS:
            return call.args[1 if func.attr == "log" else 0]
        if func.value.id == "warnings" and func.attr == "append":
            return call.args[0]
    return None


def text_of(node):
    """The literal text of a message, each value put in as NUL; None where it is no literal."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.JoinedStr):
        return "".join(part.value if isinstance(part, ast.Constant) else "\x00" for part in node.values)
    return None


def messages():
    found = []
    for path in MODULES:
        for call, function in calls(path):
            node = message_of(call)
            if node is None:
                continue
            found.append((f"{path.relative_to(SOURCE)}:{call.lineno} ({function})", text_of(node)))
    return found


def first_words(message):
    """A pattern for the first words of ``message``, any text standing for a value put in."""
    words, counted = [], 0
    for word in message.split():
        if counted == FIRST_WORDS:
            break
        words.append(word)
        counted += any(character.isalnum() for character in PLACEHOLDER.sub("", word))
    return r"\s+".join(".+?".join(re.escape(part) for part in PLACEHOLDER.split(word)) for word in words)


def test_the_messages_are_found():
    found = messages()
    assert len(found) >= 25
    assert ("flask/login_records.py", "the login store did not answer: %s; %s") in {
        (where.partition(":")[0], text) for where, text in found
    }


def test_every_message_is_on_the_logging_page():
    page = " ".join(PAGE.read_text().split())
    missing = []
    for where, text in messages():
        if text is None:
            if where.startswith("flask/logging.py") and where.endswith("(report)"):
                continue  # report logs the message its caller gives
            missing.append(f"{where}: a message that is no literal text")
        elif not re.search(first_words(text), page):
            missing.append(f"{where}: {text[:80]}")
    assert not missing, "messages missing from docs/guide/logging.md:\n" + "\n".join(missing)
