#!/usr/bin/env bash
# Fuzzes the cookie and header writers and the origin rules through the Flask layer with
# atheris (fuzz/fuzz_writers.py) for a bounded time, or replays its corpus.
#
#   bash tools/fuzz_writers.sh              # 60 seconds
#   bash tools/fuzz_writers.sh 3600         # an hour, by hand
#   bash tools/fuzz_writers.sh 0            # replay fuzz/corpus/writers once and stop (CI)
#   bash tools/fuzz_writers.sh 600 -jobs=2  # further arguments go to libFuzzer
#
# Uses the environment of tools/fuzz.sh (.venv-fuzz). Inputs that found new coverage collect
# in build/fuzz-writers/corpus; the seeds and the kept corpus in fuzz/corpus/writers are read,
# never written. A failing input is saved as build/fuzz-writers/crash-<hash>; replay it with
# `python fuzz/fuzz_writers.py <file>`. With VOK_TOKEN_FUZZ_ASAN=1 the corpus is then replayed
# once against an AddressSanitizer build (.venv-fuzz-asan), as tools/fuzz.sh does.
#
# To keep what a long run found (a few hundred files), minimise it into the kept corpus:
#   python fuzz/fuzz_writers.py -merge=1 fuzz/corpus/writers build/fuzz-writers/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
work="${VOK_TOKEN_FUZZ_WORK:-build/fuzz-writers}"
venv="${VOK_TOKEN_FUZZ_VENV:-.venv-fuzz}"
seeds=fuzz/corpus/writers
mkdir -p "$work/corpus"

(
    . tools/venv.sh "$venv"
    install_vok_token fuzz . atheris
    if [ "$seconds" = 0 ]; then
        # -runs=0: run every input of the kept corpus once, then stop.
        python fuzz/fuzz_writers.py "$seeds" -runs=0 -artifact_prefix="$work/" "$@"
    else
        python fuzz/fuzz_writers.py "$work/corpus" "$seeds" \
            -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 \
            -artifact_prefix="$work/" -print_final_stats=1 "$@"
    fi
)

if [ "${VOK_TOKEN_FUZZ_ASAN:-0}" = 1 ]; then
    . tools/venv.sh "$venv-asan"
    install_vok_token fuzz-asan -Ccmake.define.VOK_TOKEN_SANITIZE=address . atheris
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0 \
        python fuzz/fuzz_writers.py "$work/corpus" "$seeds" -runs=0 -artifact_prefix="$work/asan-"
fi
