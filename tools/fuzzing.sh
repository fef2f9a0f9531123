# Sourced by tools/fuzz.sh and tools/fuzz_writers.sh:
#
#   fuzz_target SCRIPT SEEDS WORK SECONDS [LIBFUZZER ARGUMENTS...]
#
# runs the atheris target SCRIPT in .venv-fuzz (or $VOK_TOKEN_FUZZ_VENV) for SECONDS, starting
# from SEEDS (read, never written) and WORK/corpus (where new inputs collect), saving failing
# inputs under WORK; SECONDS 0 runs every input of SEEDS once and stops. With
# VOK_TOKEN_FUZZ_ASAN=1, WORK/corpus and SEEDS are then replayed once against an
# AddressSanitizer build (.venv-fuzz-asan). Coverage guidance does not work with GCC's
# sanitizer runtime loaded, which is why the search itself runs on the normal build.
fuzz_target() {
    local script="$1" seeds="$2" work="$3" seconds="$4"
    shift 4
    local venv="${VOK_TOKEN_FUZZ_VENV:-.venv-fuzz}"
    mkdir -p "$work/corpus"
    (
        . tools/venv.sh "$venv"
        install_vok_token fuzz . atheris
        if [ "$seconds" = 0 ]; then
            # -runs=0: run every input once, then stop.
            python "$script" "$seeds" -runs=0 -artifact_prefix="$work/" "$@"
        else
            python "$script" "$work/corpus" "$seeds" \
                -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 \
                -artifact_prefix="$work/" -print_final_stats=1 "$@"
        fi
    )
    if [ "${VOK_TOKEN_FUZZ_ASAN:-0}" = 1 ]; then
        (
            . tools/venv.sh "$venv-asan"
            install_vok_token fuzz-asan -Ccmake.define.VOK_TOKEN_SANITIZE=address . atheris
            LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
                ASAN_OPTIONS=detect_leaks=0 \
                python "$script" "$work/corpus" "$seeds" -runs=0 -artifact_prefix="$work/asan-"
        )
    fi
}
