"""The docs read like Pallets': short sentences, and code early on each guide page."""

from __future__ import annotations

import pytest
from support.prose import AVERAGE, LONGEST, OVERALL, PAGES, ROOT, figures, words

GUIDE = ROOT / "docs" / "guide"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_sentences_are_short(page):
    result = figures(page)
    too_long = [f"line {line}: {words(text)} words: {text}" for line, text in result.too_long]
    assert not too_long, f"sentences over {LONGEST} words:\n" + "\n".join(too_long)
    assert result.average <= AVERAGE, f"{result.average:.1f} words a sentence on average"


def test_the_docs_average_about_fifteen_words_a_sentence():
    counts = [words(text) for page in PAGES for _, text in figures(page).sentences]
    assert sum(counts) / len(counts) <= OVERALL


@pytest.mark.parametrize("page", sorted(GUIDE.glob("*.md")), ids=lambda page: page.name)
def test_a_guide_page_shows_code_within_its_first_two_paragraphs(page):
    before = figures(page).paragraphs_before_code
    assert before is not None and before <= 2, f"first code after {before} paragraphs"
