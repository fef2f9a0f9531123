#!/usr/bin/env bash
# Builds vok-token into a virtual environment (.venv) and runs the whole test suite,
# leak tests included. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh .venv
install_vok_token venv ".[test]"
python -m pytest "$@"
