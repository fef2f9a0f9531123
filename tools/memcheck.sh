#!/usr/bin/env bash
# Runs tools/memcheck_script.py, which calls all 25 methods and their error paths, under
# Valgrind's memcheck. Fails on any invalid read or write, invalid free or use of an
# uninitialised value; leaks are not looked at (CPython keeps memory until exit on purpose).
#
# Builds vok-token with debug information (RelWithDebInfo) into .venv-memcheck, or into
# VOK_TOKEN_MEMCHECK_VENV. The interpreter's allocator is switched to plain malloc, so that
# memcheck sees every object; tools/valgrind-python.supp holds CPython 3.11's own noise,
# explained there.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null 2>&1; then
    echo "memcheck needs valgrind: apt-get install valgrind" >&2
    exit 1
fi
. tools/venv.sh "${VOK_TOKEN_MEMCHECK_VENV:-.venv-memcheck}"
install_vok_token memcheck -Ccmake.build-type=RelWithDebInfo .
PYTHONMALLOC=malloc PYTHONHASHSEED=0 valgrind --tool=memcheck --error-exitcode=1 \
    --leak-check=no --errors-for-leak-kinds=none --track-origins=yes --num-callers=40 \
    --suppressions=tools/valgrind-python.supp \
    python tools/memcheck_script.py "$@"
