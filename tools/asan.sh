#!/usr/bin/env bash
# Builds the module with AddressSanitizer into .venv-asan and runs the test suite under it
# (the leak tests count Python allocations, and the browser test would load the sanitizer
# into Chromium; both run in tools/test.sh instead).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/venv.sh .venv-asan
install_vok_token asan -Ccmake.define.VOK_TOKEN_SANITIZE=address ".[test]"
# The interpreter itself is not instrumented, so the runtime is preloaded, with libstdc++
# beside it for ASan's interception of C++ throws. CPython keeps memory until exit on
# purpose, so LeakSanitizer would only report that.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 \
    python -m pytest -m "not leak and not browser" "$@"
