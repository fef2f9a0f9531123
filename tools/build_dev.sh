#!/usr/bin/env bash
# Creates the development environment (.venv) and builds vok-token into it, as tools/test.sh
# does before its tests, and runs nothing: the install is editable, so later changes to the
# Python sources need no step at all, and a changed C++ source is compiled again by the next
# run of this command or of tools/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/venv.sh .venv
install_vok_token venv test
