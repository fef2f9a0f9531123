"""Every operation, repeated many times, leaves the interpreter's allocations flat."""

import gc
import os
import sys

import pytest

from driver import prepared, scenarios, uncovered

pytestmark = pytest.mark.leak

REPEATS = int(os.environ.get("VOK_TOKEN_LEAK_REPEATS", 100_000))
with prepared():
    SCENARIOS = scenarios()


def test_the_scenarios_call_every_method():
    assert not uncovered(SCENARIOS)


@pytest.fixture
def prepared_request():
    with prepared():
        yield


@pytest.mark.parametrize("name", SCENARIOS)
def test_allocations_stay_flat(prepared_request, name):
    operation = SCENARIOS[name]
    for _ in range(1000):  # warm caches
        operation()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(REPEATS):
        operation()
    gc.collect()
    grown = sys.getallocatedblocks() - before
    # A leak of one block per call would show as REPEATS, one per hundred calls as 1000;
    # the JWT library alone drifts by a hundred or two over such a run.
    assert grown < 1000, f"{name}: {grown} blocks more after {REPEATS} calls"
