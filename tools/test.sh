#!/usr/bin/env bash
# Builds vok-token into a virtual environment (.venv) and runs the whole test suite,
# leak tests included. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh .venv
python -m pip install -q ".[test]"
python -m pytest "$@"
