"""The plain-host rule on long hostile inputs: time per call as the input grows tenfold.

Run by hand:  python bench/bench_hosts.py

A rule that is linear in its input shows a ratio near 10 from one row to the next; one that
backtracks over every colon of an unclosed IPv6 literal shows about 100.
"""

import timeit

from vok_token.hosts import is_plain_host

SHAPES = {
    "unclosed literal": lambda n: "[" + ":" * n + "x]",
    "closed literal": lambda n: "[" + ":" * n + "]",
    "long name": lambda n: "a." * (n // 2) + "b",
}


def main():
    print(f"{'input':18} {'length':>8} {'µs a call':>10} {'ratio':>7}")
    for shape, make in SHAPES.items():
        previous = None
        for length in (1_000, 10_000, 100_000):
            text = make(length)
            number = max(1, 2_000_000 // length)
            seconds = min(timeit.repeat(lambda t=text: is_plain_host(t), number=number, repeat=5)) / number
            ratio = f"{seconds / previous:7.1f}" if previous else f"{'':>7}"
            print(f"{shape:18} {length:8,} {seconds * 1e6:10.2f} {ratio}")
            previous = seconds


if __name__ == "__main__":
    main()
