#!/usr/bin/env bash
# Runs tools/lib/memcheck_calls.py, which calls all 25 methods on their ordinary and error
# paths, under Valgrind's memcheck. Fails on any invalid read or write, invalid free or use of
# an uninitialised value; leaks are not looked at (CPython keeps memory until exit on purpose).
#
# Uses the development build of tools/test.sh (.venv, or VOK_TOKEN_MEMCHECK_VENV), whose line
# tables let memcheck name the source line of a finding. The interpreter's allocator is
# switched to plain malloc, so that memcheck sees every object; tools/lib/valgrind-python.supp
# holds CPython 3.11's own noise, explained there.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null 2>&1; then
    echo "memcheck needs valgrind: apt-get install valgrind" >&2
    exit 1
fi
. tools/lib/venv.sh "${VOK_TOKEN_MEMCHECK_VENV:-.venv}"
install_vok_token venv test
PYTHONPATH=tests PYTHONMALLOC=malloc PYTHONHASHSEED=0 valgrind --tool=memcheck --error-exitcode=1 \
    --leak-check=no --errors-for-leak-kinds=none --track-origins=yes --num-callers=40 \
    --suppressions=tools/lib/valgrind-python.supp \
    python tools/lib/memcheck_calls.py "$@"
