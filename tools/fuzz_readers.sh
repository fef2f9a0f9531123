#!/usr/bin/env bash
# Fuzzes the readers with atheris (fuzz/fuzz_readers.py) for a bounded time.
#
#   bash tools/fuzz_readers.sh              # 60 seconds
#   bash tools/fuzz_readers.sh 3600         # an hour, by hand
#   bash tools/fuzz_readers.sh 0            # replay fuzz/corpus once and stop
#   bash tools/fuzz_readers.sh 600 -jobs=2  # further arguments go to libFuzzer
#
# Uses the development environment of tools/test.sh (.venv), with atheris added. Inputs
# that found new coverage collect in build/fuzz/corpus, so later runs start from there; the
# seeds in fuzz/corpus are read, never written. A failing input is saved as
# build/fuzz/crash-<hash>; replay it with `python fuzz/fuzz_readers.py <file>`.
#
# With VOK_TOKEN_FUZZ_ASAN=1 the collected corpus is then replayed once against an
# AddressSanitizer build (.venv-asan); tools/lib/fuzzing.sh says why the search itself runs
# on the normal build.
#
# VOK_TOKEN_FUZZ_VENV and VOK_TOKEN_FUZZ_WORK move the environment and build/fuzz elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/fuzzing.sh
seconds="${1:-60}"
shift || true
fuzz_target fuzz/fuzz_readers.py fuzz/corpus "${VOK_TOKEN_FUZZ_WORK:-build/fuzz}" "$seconds" "$@"
