#!/usr/bin/env bash
# Builds vok-token into a virtual environment (.venv) and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh .venv
python -m pip install -q .
python examples/demo.py
