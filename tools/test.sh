#!/usr/bin/env bash
# Builds vok-token into a virtual environment (.venv) and runs the whole test suite, the
# memory, load and browser tests included. Extra arguments go to pytest, for example
#
#   bash tools/test.sh tests/test_flask.py -x
#   bash tools/test.sh -m "not leak and not load and not browser"   # the quick part
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/venv.sh .venv
install_vok_token venv test
python -m pytest "$@"
