"""The program tools/memcheck.sh runs under Valgrind's memcheck: every scenario of
tests/support/driver.py once, so all 25 methods on their ordinary paths and their error paths, each
checking its own result.

Short on purpose: under memcheck every call is some fifty times slower. The results are checked, so that a method computing garbage from
memory it should not read fails here even where Valgrind stays quiet. Exits non-zero, with the
reason, when a check fails or a method was never called.
"""

import sys

from support.driver import METHODS, prepared, scenarios, uncovered  # PYTHONPATH=tests, as memcheck.sh sets


def main():
    with prepared():
        table = scenarios()
        for name, run in table.items():
            try:
                run()
            except AssertionError as error:
                sys.exit(f"{name}: {error}")
    missing = uncovered(table)
    if len(METHODS) != 25 or missing:
        sys.exit(f"{len(METHODS)} methods, never called: {sorted(missing)}")
    print(f"memcheck script: all {len(METHODS)} methods called, {len(table)} scenarios")


if __name__ == "__main__":
    main()
