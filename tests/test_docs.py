"""The documentation's Python runs as written, and its settings reference is the code's table.

Every fenced block with the info string ``python`` in the README, CONTRIBUTING.md, CHANGES.md
and the pages of docs/ runs here, each on its own, as a module of its own. A block marked
``python skip`` is shown to the reader but only compiled: a fragment of a larger program, or
code that needs what a test has not got (a server, a secret store). Any other info string
after ``python`` is a mistake this file reports, so that a misspelt mark never hides a block.
Each block finds ``FLASK_VOK_TOKEN_KEYS`` set, as a deployment sets it, and runs in a
temporary directory.
"""

import importlib.util
import pathlib
import re
import sys
import types

import pytest

from vok_token.token import FlaskToken

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
DOCUMENTS = [
    ROOT / "README.md",
    ROOT / "CONTRIBUTING.md",
    ROOT / "CHANGES.md",
    *sorted(path for path in DOCS.rglob("*.md") if "_build" not in path.parts),
]
FENCE = re.compile(r"^```(python[^\n]*)\n(.*?)^```", re.DOTALL | re.MULTILINE)
RUN, SKIP = "python", "python skip"
# A deployment's key, as the environment gives it to app.config.from_prefixed_env().
DOCS_KEY = "docs-example-key-" + "d" * 64


def python_blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        for number, match in enumerate(FENCE.finditer(text), 1):
            name = f"{document.relative_to(ROOT)}-{number}"
            line = text.count("\n", 0, match.start()) + 2  # the block's first line of code
            yield pytest.param(document, line, match.group(1).strip(), match.group(2), id=name)


BLOCKS = list(python_blocks())


def block_source(document, line, code):
    """The block's code, compiled so that a traceback names the document and its line."""
    return compile("\n" * (line - 1) + code, str(document), "exec")


def test_the_documents_have_examples():
    def runnable(document):
        return sum(1 for block in BLOCKS if block.values[0] == document and block.values[2] == RUN)

    assert runnable(ROOT / "README.md") >= 1  # the one complete application
    assert sum(runnable(document) for document in DOCUMENTS) >= 15


@pytest.mark.parametrize(("document", "line", "info", "code"), BLOCKS)
def test_python_block_runs(document, line, info, code, keys, monkeypatch, tmp_path):
    assert info in (RUN, SKIP), f"{document}:{line - 1}: write ```python or ```python skip, not ```{info}"
    source = block_source(document, line, code)
    if info == SKIP:
        return
    # The keys fixture gives FlaskToken a list of its own for the examples to change.
    monkeypatch.setenv("FLASK_VOK_TOKEN_KEYS", DOCS_KEY)
    monkeypatch.chdir(tmp_path)
    module = types.ModuleType("docs_example")
    monkeypatch.setitem(sys.modules, module.__name__, module)  # dataclasses look themselves up there
    exec(source, module.__dict__)  # noqa: S102


# -- the settings reference ------------------------------------------------------------------

# FLASK_VOK_TOKEN_KEYS names VOK_TOKEN_KEYS: Flask's prefix for the environment comes first.
SETTING_MENTION = re.compile(r"(?<![A-Za-z0-9])VOK_TOKEN_[A-Z][A-Z0-9_]*[A-Z0-9]\b")
# Names of the development tools' environment and build options, not of app.config settings.
TOOL_VARIABLES = {
    "VOK_TOKEN_FUZZ_ASAN",
    "VOK_TOKEN_FUZZ_VENV",
    "VOK_TOKEN_FUZZ_WORK",
    "VOK_TOKEN_MEMCHECK_VENV",
    "VOK_TOKEN_THREAD_REPEATS",
    "VOK_TOKEN_WERROR",
}


@pytest.fixture(scope="module")
def settings_table():
    """docs/_ext/settings_table.py, the Sphinx extension that draws the settings reference."""
    # The docs extra (tools/build_docs.sh installs it; CI builds the docs before the suite).
    pytest.importorskip("sphinx", reason="the docs extra is not installed: bash tools/build_docs.sh")
    spec = importlib.util.spec_from_file_location("settings_table", DOCS / "_ext" / "settings_table.py")
    extension = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(extension)
    return extension


def test_the_settings_reference_has_a_row_for_each_setting(settings_table):
    """The settings page draws its table from the settings table: every setting, in order, with
    a one-line doc, and the token class's own defaults for the settings it takes from there."""
    from vok_token.flask.config import SETTINGS

    assert "```{vok-token-settings}" in (DOCS / "settings.md").read_text()
    rows = settings_table.settings_rows(SETTINGS)
    entries = settings_table.setting_entries(SETTINGS)
    assert [name for name, _, _ in rows] == [f"VOK_TOKEN_{entry.name}" for entry in entries]
    assert len({name for name, _, _ in rows}) == len(rows) > 20
    for (name, default, doc), entry in zip(rows, entries, strict=True):
        assert doc.strip() and "\n" not in doc, f"{name}: the doc is one line"
        if hasattr(FlaskToken, entry.name):
            assert default == repr(getattr(FlaskToken, entry.name)), name


def test_the_documents_name_only_settings_that_exist(settings_table):
    from vok_token.flask.config import SETTINGS

    known = {f"VOK_TOKEN_{entry.name}" for entry in settings_table.setting_entries(SETTINGS)}
    known |= TOOL_VARIABLES
    for document in DOCUMENTS:
        unknown = set(SETTING_MENTION.findall(document.read_text())) - known
        assert not unknown, (
            f"{document.relative_to(ROOT)} names settings that do not exist: {sorted(unknown)}"
        )
