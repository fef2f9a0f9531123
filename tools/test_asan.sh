#!/usr/bin/env bash
# Builds the module with AddressSanitizer into .venv-asan and runs the test suite under it.
# The memory tests count Python allocations, the browser test would load the sanitizer into
# Chromium and the load test into gunicorn's workers: those three run in tools/test.sh
# instead. Two test processes (pytest-xdist) share the work. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/venv.sh .venv-asan
install_vok_token asan test -Ccmake.define.VOK_TOKEN_SANITIZE=address
# The interpreter itself is not instrumented, so the runtime is preloaded, with libstdc++
# beside it for ASan's interception of C++ throws. CPython keeps memory until exit on
# purpose, so LeakSanitizer would only report that.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 \
    python -m pytest -n 2 -m "not leak and not browser and not load" "$@"
