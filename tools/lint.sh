#!/usr/bin/env bash
# Style and types, as CI checks them: ruff's lint rules and its formatting (the Python blocks
# of the Markdown files included), mypy --strict on src/ (configured in pyproject.toml) and
# clang-format on src/native/. Checks only; with --fix it applies ruff's safe fixes, formats
# the Python and C++ sources and then checks again.
set -euo pipefail
cd "$(dirname "$0")/.."
RUFF_VERSION=0.17.7
if ! command -v clang-format >/dev/null 2>&1; then
    echo "the C++ style check needs clang-format: apt-get install clang-format" >&2
    exit 1
fi
. tools/lib/venv.sh .venv
install_vok_token venv test
[ "$(ruff --version 2>/dev/null)" = "ruff $RUFF_VERSION" ] || python -m pip install -q "ruff==$RUFF_VERSION"
native_sources=(src/native/*/*.[ch]pp)
if [ "${1:-}" = --fix ]; then
    ruff check --fix .
    ruff format .
    clang-format -i "${native_sources[@]}"
fi
status=0
echo "ruff check"
ruff check . || status=1
echo "ruff format --check"
ruff format --check . || status=1
echo "mypy --strict src/"
python -m mypy || status=1
echo "clang-format --dry-run --Werror src/native/"
clang-format --dry-run --Werror "${native_sources[@]}" || status=1
exit "$status"
