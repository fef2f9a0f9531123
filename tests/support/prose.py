"""The prose of the Markdown documents, as sentences: what the docs' reading rules measure.

The rules (tests/test_docs_prose.py): sentences of about 15 words on average on each page,
none over 40, and each guide page shows code within its first two paragraphs. Code blocks,
tables, headings, quotations, directives, comments and pictures drawn in ``text`` blocks are
not prose; a list item is a paragraph of its own. Run ``PYTHONPATH=tests python -m support.prose [FILE ...]`` for each page's figures and
its longest sentences.
"""

from __future__ import annotations

import dataclasses
import re
import sys
from collections.abc import Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

#: The pages the rules hold for: the README and every page of the docs but the two that
#: include other files (the changes, the contributors' guide) and the generated API page.
PAGES = sorted(
    [ROOT / "README.md", *(ROOT / "docs").glob("*.md"), *(ROOT / "docs" / "guide").glob("*.md")],
)
PAGES = [page for page in PAGES if page.name not in {"changes.md", "contributing.md", "api.md"}]

#: The most words a sentence may have.
LONGEST = 40
#: The longest average a page may have; the docs as a whole keep nearer 15.
AVERAGE = 17.0
OVERALL = 16.0

_FENCE = re.compile(r"^(\s*)(```+|~~~+|:::+)")
_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s+")
_LINK = re.compile(r"!?\[([^\]]*)\]\([^)]*\)")
_REF = re.compile(r"\{[a-z:]+\}`([^`<]*)(?:<[^>]*>)?`")
_ABBREVIATIONS = re.compile(r"\b(e\.g|i\.e|etc|vs|cf|approx)\.", re.IGNORECASE)
# A sentence ends at ., ! or ? followed by a space and not inside inline code.
_END = re.compile(r"(?<=[.!?])[\"')\]*_]*\s+")
_WORD = re.compile(r"[A-Za-z0-9]")


@dataclasses.dataclass(frozen=True)
class Block:
    """A paragraph (or list item) of prose, or a code block, with its first line."""

    line: int
    text: str
    is_code: bool


def blocks(text: str) -> Iterator[Block]:
    """The page's prose paragraphs and code blocks, in order."""
    lines = text.splitlines()
    paragraph: list[str] = []
    start = 0
    index = 0

    def flush() -> Iterator[Block]:
        if paragraph:
            yield Block(start, " ".join(part.strip() for part in paragraph), False)
            paragraph.clear()

    while index < len(lines):
        line = lines[index]
        fence = _FENCE.match(line)
        if fence:
            yield from flush()
            marker = fence.group(2)
            info = line[fence.end() :].strip()
            end = index + 1
            while end < len(lines) and not lines[end].strip().startswith(marker[:3]):
                end += 1
            code = not info.startswith("{") or info.startswith(("{code", "{literalinclude"))
            if info in {"text", "{code-block} text"}:
                pass  # a picture drawn in text: neither prose nor code
            elif code:
                yield Block(index + 1, "\n".join(lines[index + 1 : end]), True)
            elif info.startswith(("{note", "{warning", "{tip", "{important", "{admonition", "{seealso")):
                # An admonition holds prose: read its body as paragraphs of its own.
                body = [row for row in lines[index + 1 : end] if not row.lstrip().startswith(":")]
                for block in blocks("\n".join(body)):
                    yield dataclasses.replace(block, line=block.line + index + 1)
            index = end + 1
            continue
        stripped = line.strip()
        if line.startswith("    ") and not paragraph and stripped:  # an indented code block
            yield from flush()
            yield Block(index + 1, stripped, True)
        elif (
            not stripped or stripped.startswith(("#", "|", ">", "<!--", "-->", "(", "```")) and not paragraph
        ):
            yield from flush()
        elif _ITEM.match(line):
            yield from flush()
            start = index + 1
            paragraph.append(_ITEM.sub("", line, count=1))
        elif stripped.startswith(("#", "|", ">")):
            yield from flush()
        else:
            if not paragraph:
                start = index + 1
            paragraph.append(line)
        index += 1
    yield from flush()


def sentences(paragraph: str) -> list[str]:
    """The paragraph's sentences, links read as their text."""
    text = _REF.sub(r"\1", _LINK.sub(r"\1", paragraph))
    text = _ABBREVIATIONS.sub(lambda match: match.group(1).replace(".", ""), text)
    text = re.sub(r"`[^`]*`", lambda match: match.group(0).replace(".", "·").replace("!", "¡"), text)
    return [part.strip() for part in _END.split(text) if _WORD.search(part)]


def words(sentence: str) -> int:
    """The number of words: runs of text with a letter or digit in them."""
    return sum(1 for token in sentence.split() if _WORD.search(token))


@dataclasses.dataclass(frozen=True)
class Figures:
    """One page's sentences, and the paragraphs before its first code."""

    page: Path
    sentences: list[tuple[int, str]]
    paragraphs_before_code: int | None

    @property
    def average(self) -> float:
        return sum(words(text) for _, text in self.sentences) / max(len(self.sentences), 1)

    @property
    def too_long(self) -> list[tuple[int, str]]:
        return [(line, text) for line, text in self.sentences if words(text) > LONGEST]


def figures(page: Path) -> Figures:
    """The page's figures."""
    found: list[tuple[int, str]] = []
    before_code: int | None = None
    paragraphs = 0
    for block in blocks(page.read_text(encoding="utf-8")):
        if block.is_code:
            if before_code is None:
                before_code = paragraphs
            continue
        paragraphs += 1
        found.extend((block.line, sentence) for sentence in sentences(block.text))
    return Figures(page, found, before_code)


def main(arguments: list[str]) -> int:
    pages = [Path(argument).resolve() for argument in arguments] or PAGES
    total: list[int] = []
    for page in pages:
        result = figures(page)
        total.extend(words(text) for _, text in result.sentences)
        print(
            f"{page.relative_to(ROOT)}: {len(result.sentences)} sentences, {result.average:.1f} words on average, "
            f"{len(result.too_long)} over {LONGEST}, first code after {result.paragraphs_before_code} paragraphs"
        )
        for line, text in sorted(result.too_long, key=lambda item: -words(item[1]))[:5]:
            print(f"    line {line}: {words(text)} words: {text[:120]}…")
    print(f"all: {len(total)} sentences, {sum(total) / max(len(total), 1):.1f} words on average")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
