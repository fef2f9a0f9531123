#!/usr/bin/env bash
# Fuzzes the readers with atheris (fuzz/fuzz_readers.py) for a bounded time.
#
#   bash tools/fuzz.sh              # 60 seconds
#   bash tools/fuzz.sh 3600         # an hour, by hand
#   bash tools/fuzz.sh 600 -jobs=2  # further arguments go to libFuzzer
#
# Builds vok-token into a virtual environment (.venv-fuzz) with atheris beside it. Inputs
# that found new coverage collect in build/fuzz/corpus, so later runs start from there; the
# seeds in fuzz/corpus are read, never written. A failing input is saved as
# build/fuzz/crash-<hash>; replay it with `python fuzz/fuzz_readers.py <file>`.
#
# With VOK_TOKEN_FUZZ_ASAN=1 the collected corpus is then replayed once against an
# AddressSanitizer build (.venv-fuzz-asan). Coverage guidance does not work with GCC's
# sanitizer runtime loaded, which is why the search itself runs on the normal build.
#
# VOK_TOKEN_FUZZ_VENV and VOK_TOKEN_FUZZ_WORK move the environment and build/fuzz elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
work="${VOK_TOKEN_FUZZ_WORK:-build/fuzz}"
venv="${VOK_TOKEN_FUZZ_VENV:-.venv-fuzz}"
mkdir -p "$work/corpus"

(
    . tools/venv.sh "$venv"
    install_vok_token fuzz . atheris
    python fuzz/fuzz_readers.py "$work/corpus" fuzz/corpus \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 \
        -artifact_prefix="$work/" -print_final_stats=1 "$@"
)

if [ "${VOK_TOKEN_FUZZ_ASAN:-0}" = 1 ]; then
    . tools/venv.sh "$venv-asan"
    install_vok_token fuzz-asan -Ccmake.define.VOK_TOKEN_SANITIZE=address . atheris
    # -runs=0: run every input of the corpus once, then stop.
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0 \
        python fuzz/fuzz_readers.py "$work/corpus" fuzz/corpus -runs=0 -artifact_prefix="$work/asan-"
fi
