"""The settings reference, drawn from the one table of settings.

A page writes the directive (in MyST Markdown)::

    ```{vok-token-settings}
    ```

and gets a table with a row for each entry of ``vok_token.flask.config.SETTINGS``: the setting
as ``app.config`` names it (``VOK_TOKEN_`` and the entry's ``name``), its ``default`` as
Python writes it, and its one-line ``doc``, read as inline Markdown. Nothing about a setting
is written in the docs by hand, so the reference cannot drift from the code.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

PREFIX = "VOK_TOKEN_"
HEADINGS = ("setting", "default", "meaning")


def setting_entries(settings: Iterable[Any] | Mapping[str, Any]) -> list[Any]:
    """The table's entries in order, whether it is a sequence of them or maps names to them."""
    return list(settings.values() if isinstance(settings, Mapping) else settings)


def settings_rows(settings: Iterable[Any] | Mapping[str, Any]) -> list[tuple[str, str, str]]:
    """``(VOK_TOKEN_ name, default as Python writes it, one-line doc)`` for each entry, in order."""
    return [(PREFIX + entry.name, repr(entry.default), entry.doc) for entry in setting_entries(settings)]


class SettingsTable(SphinxDirective):
    """``{vok-token-settings}``: the table of every ``VOK_TOKEN_`` setting."""

    has_content = False

    def run(self) -> list[nodes.Node]:
        try:
            from vok_token.flask.config import SETTINGS
        except ImportError as error:
            raise self.error(f"the settings table is not importable: {error}") from error

        table = nodes.table(classes=["vok-token-settings"])
        group = nodes.tgroup(cols=len(HEADINGS))
        table += group
        for width in (3, 2, 6):
            group += nodes.colspec(colwidth=width)
        head = nodes.thead()
        head += self._row([nodes.paragraph(text=heading)] for heading in HEADINGS)
        body = nodes.tbody()
        for name, default, doc in settings_rows(SETTINGS):
            meaning, messages = self.parse_inline(doc, lineno=self.lineno)
            body += self._row(
                [
                    [nodes.paragraph("", "", nodes.literal(text=name), ids=[nodes.make_id(name)])],
                    [nodes.paragraph("", "", nodes.literal(text=default))],
                    [nodes.paragraph("", "", *meaning), *messages],
                ]
            )
        group += head
        group += body
        return [table]

    @staticmethod
    def _row(cells: Iterable[Iterable[nodes.Node]]) -> nodes.row:
        row = nodes.row()
        for content in cells:
            entry = nodes.entry()
            entry.extend(content)
            row += entry
        return row


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("vok-token-settings", SettingsTable)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
