"""Every operation, repeated many times, leaves the interpreter's allocations flat."""

import gc
import os
import sys

import pytest
from support.driver import prepared, scenarios, uncovered

pytestmark = pytest.mark.leak

REPEATS = int(os.environ.get("VOK_TOKEN_LEAK_REPEATS", "100000"))
# A leak of one block per call shows as REPEATS blocks, one per hundred calls as ALLOWED; the
# JWT library alone drifts by a hundred or two over such a run.
ALLOWED = 1000
# Most operations show no growth at all over a first fifth of the calls: only one that grows
# by SUSPICIOUS blocks there (a leak of one block per hundred calls gives twice as many) is
# run for the rest, so the verdict is the one the whole run would give, in a fifth of the time.
FIRST = REPEATS // 5
SUSPICIOUS = ALLOWED * FIRST // REPEATS // 2

with prepared():
    SCENARIOS = scenarios()


def test_the_scenarios_call_every_method():
    assert not uncovered(SCENARIOS)


@pytest.fixture
def prepared_request():
    with prepared():
        yield


def growth(operation, calls):
    """The interpreter's allocated blocks after `calls` calls, less those before them."""
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        operation()
    gc.collect()
    return sys.getallocatedblocks() - before


@pytest.mark.parametrize("name", SCENARIOS)
def test_allocations_stay_flat(prepared_request, name):
    operation = SCENARIOS[name]
    for _ in range(1000):  # warm caches
        operation()
    grown = growth(operation, FIRST)
    if grown >= SUSPICIOUS:
        grown += growth(operation, REPEATS - FIRST)
        assert grown < ALLOWED, f"{name}: {grown} blocks more after {REPEATS} calls"
