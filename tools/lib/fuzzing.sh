# Sourced by tools/fuzz_readers.sh and tools/fuzz_writers.sh:
#
#   fuzz_target SCRIPT SEEDS WORK SECONDS [LIBFUZZER ARGUMENTS...]
#
# runs the atheris target SCRIPT in .venv (or $VOK_TOKEN_FUZZ_VENV) for SECONDS, starting
# from SEEDS (read, never written) and WORK/corpus (where new inputs collect), saving failing
# inputs under WORK; SECONDS 0 runs every input of SEEDS once and stops. With
# VOK_TOKEN_FUZZ_ASAN=1, WORK/corpus and SEEDS are then replayed once against the
# AddressSanitizer build of tools/test_asan.sh (.venv-asan, or $VOK_TOKEN_FUZZ_ASAN_VENV).
# Coverage guidance does not work with GCC's sanitizer runtime loaded, which is why the search
# itself runs on the normal build. atheris is installed into both environments when missing.
fuzz_target() {
    local script="$1" seeds="$2" work="$3" seconds="$4"
    shift 4
    local venv="${VOK_TOKEN_FUZZ_VENV:-.venv}"
    local -x PYTHONPATH=tests # the targets check against the model in tests/support
    mkdir -p "$work/corpus"
    (
        . tools/lib/venv.sh "$venv"
        install_vok_token venv test
        install_atheris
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
            . tools/lib/venv.sh "${VOK_TOKEN_FUZZ_ASAN_VENV:-.venv-asan}"
            install_vok_token asan test -Ccmake.define.VOK_TOKEN_SANITIZE=address
            install_atheris
            LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
                ASAN_OPTIONS=detect_leaks=0 \
                python "$script" "$work/corpus" "$seeds" -runs=0 -artifact_prefix="$work/asan-"
        )
    fi
}

install_atheris() {
    python -c "import atheris" 2>/dev/null || python -m pip install -q atheris
}
