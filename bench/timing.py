"""Timing by hand: the median time of each of several runs, taking turns (for the scripts beside it)."""

import statistics
import time


def per_call(run, number):
    """Seconds per call of ``run``, over ``number`` calls in a row."""
    start = time.perf_counter()
    for _ in range(number):
        run()
    return (time.perf_counter() - start) / number


def medians(runs, rounds, number):
    """Median µs per call of each run, the runs taking turns in an order that turns."""
    times = {name: [] for name in runs}
    order = list(runs)
    for _ in range(rounds):
        for name in order:
            times[name].append(per_call(runs[name], number))
        order.reverse()
    return {name: statistics.median(values) * 1e6 for name, values in times.items()}
