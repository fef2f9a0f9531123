#!/usr/bin/env bash
# Fuzzes the cookie and header writers and the origin rules through the Flask layer with
# atheris (fuzz/fuzz_writers.py) for a bounded time, or replays its corpus.
#
#   bash tools/fuzz_writers.sh              # 60 seconds
#   bash tools/fuzz_writers.sh 3600         # an hour, by hand
#   bash tools/fuzz_writers.sh 0            # replay fuzz/corpus/writers once and stop (CI)
#   bash tools/fuzz_writers.sh 600 -jobs=2  # further arguments go to libFuzzer
#
# Uses the development environment of tools/test.sh (.venv), with atheris added. Inputs that
# found new coverage collect in build/fuzz-writers/corpus; the seeds and the kept corpus in fuzz/corpus/writers are read,
# never written. A failing input is saved as build/fuzz-writers/crash-<hash>; replay it with
# `python fuzz/fuzz_writers.py <file>`. With VOK_TOKEN_FUZZ_ASAN=1 the corpus is then replayed
# once against the AddressSanitizer build (.venv-asan), as tools/fuzz_readers.sh does.
#
# To keep what a long run found (a few hundred files), minimise it into the kept corpus:
#   python fuzz/fuzz_writers.py -merge=1 fuzz/corpus/writers build/fuzz-writers/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/fuzzing.sh
seconds="${1:-60}"
shift || true
fuzz_target fuzz/fuzz_writers.py fuzz/corpus/writers "${VOK_TOKEN_FUZZ_WORK:-build/fuzz-writers}" "$seconds" "$@"
