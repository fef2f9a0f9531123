#!/usr/bin/env bash
# Installs each wheel in dist/ (tools/build_wheels.sh makes them) into a fresh virtual
# environment of its CPython, with no compiler reachable, and runs the test suite against that
# installation instead of the source tree: all of it but the memory, load and browser tests,
# which exercise the same compiled code and run once, in tools/test.sh. Two test processes
# (pytest-xdist) share the work. Extra arguments go to pytest.
#
#   bash tools/build_wheels.sh && bash tools/test_wheels.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/pythons.sh

# The programs the suite starts, reachable from the restricted PATH below.
programs="$PWD/build/wheel-test/programs"
mkdir -p "$programs"
for program in redis-server; do
    if command -v "$program" >/dev/null 2>&1; then
        ln -sf "$(command -v "$program")" "$programs/$program"
    fi
done

tested=0
for wheel in dist/vok_token-*manylinux*.whl; do
    [ -e "$wheel" ] || break
    tag="$(basename "$wheel" | cut -d- -f3)"        # cp312
    version="${tag:2:1}.${tag:3}"                    # 3.12
    interpreter="$(find_python "$version" || true)"
    if [ -z "$interpreter" ]; then
        echo "$wheel: CPython $version is not installed here, not tested"
        continue
    fi
    venv="build/wheel-test/$tag"
    rm -rf "$venv"
    "$interpreter" -m venv "$venv"
    echo "testing $(basename "$wheel") with $("$venv/bin/python" -V), no compiler on PATH"
    (
        # Only the environment's own programs and those the suite starts, and compilers that
        # fail if anything calls them.
        export PATH="$PWD/$venv/bin:$programs" CC=false CXX=false
        python -m pip install -q --only-binary=:all: "$wheel[test]"
        python -m pip install -q ./stand-ins/vok_engine
        python - <<'PY'
import vok_token.token as module
assert "site-packages" in module.__file__, module.__file__
print("installed:", module.__file__)
PY
        # Two test processes (pytest-xdist), so that both cores work.
        python -m pytest -q -p no:cacheprovider -n 2 -m "not leak and not load and not browser" "$@"
    )
    tested=$((tested + 1))
done
if [ "$tested" -eq 0 ]; then
    echo "no wheel tested: run tools/build_wheels.sh first" >&2
    exit 1
fi
