"""Sphinx configuration: Markdown pages (MyST), the furo theme, the API from docstrings."""

import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
# The local extension that draws the settings table (docs/_ext/settings_table.py).
sys.path.insert(0, str(DOCS / "_ext"))

project = "vok-token"
author = "the vok-token developers"
copyright = "the vok-token developers"
release = "0.1.0"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",  # the native class's docstrings are in the Google style
    "settings_table",
]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = "vok-token"

# The native readers list their results as "arg0 (str): Username": one entry each, as
# parameters are, rather than one return value.
napoleon_custom_sections = [("Returns", "params_style")]

autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_default_options = {"members": True}

NATIVE_README = ROOT / "src" / "native" / "README.md"


def native_design(app, docname, source):
    """The native page takes in src/native/README.md where the checkout has it."""
    if docname != "native":
        return
    # Read the page again whenever the file changes, appears or goes.
    app.env.note_dependency(str(NATIVE_README))
    if NATIVE_README.exists():
        source[0] += "\n```{include} ../src/native/README.md\n:heading-offset: 1\n```\n"
    else:
        source[0] += (
            "\nThe contract and the layers are described next to the code, in `src/native/README.md`.\n"
        )


def plain_native_docstrings(app, what, name, obj, options, lines):
    """The native class's docstrings are plain text: a "*" there is a wildcard, not emphasis."""
    if name.startswith("vok_token.token."):
        lines[:] = [line.replace("*", "\\*") for line in lines]


def setup(app):
    app.connect("source-read", native_design)
    # Before napoleon (priority 500), which writes emphasis of its own.
    app.connect("autodoc-process-docstring", plain_native_docstrings, priority=400)
