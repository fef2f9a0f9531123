#!/usr/bin/env bash
# Builds vok-token into a virtual environment (.venv) and serves the demo portal and its
# two applications (python -m vok_token.demo; arguments are passed on, e.g. --port 8080).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/venv.sh .venv
install_vok_token venv ""
exec python -m vok_token.demo "$@"
