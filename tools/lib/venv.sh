# Sourced by the commands in tools/:
#
#   . tools/lib/venv.sh DIR [PYTHON]
#
# creates the virtual environment DIR with PYTHON (default python3) if it is not there yet,
# activates it, installs the vok_engine stand-in into it when no vok_engine is importable, and
# defines install_vok_token. Nothing here installs system packages: what is missing is named,
# with the command that brings it.

python3_for_venv="${2:-python3}"
if [ ! -x "$1/bin/python" ]; then
    echo "creating the virtual environment $1"
    "$python3_for_venv" -m venv "$1"
    "$1/bin/python" -m pip install -q --upgrade pip
fi
. "$1/bin/activate"
if ! python -c "import vok_engine" 2>/dev/null; then
    python -m pip install -q ./stand-ins/vok_engine
fi

# Fails with a message naming what is missing when the native module cannot be built here.
require_build_tools() {
    local missing=()
    command -v "${CXX:-c++}" >/dev/null 2>&1 || missing+=("a C++20 compiler (${CXX:-c++})")
    python -c 'import os, sysconfig; exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
        missing+=("the Python headers (Python.h)")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "cannot build the native module: missing ${missing[*]}." >&2
        echo "On Debian: apt-get install g++ python3-dev; or install a vok-token wheel instead." >&2
        return 1
    fi
}

# What the install depends on, as one digest: the native sources and the build files by their
# content, the Python modules by their names only. The install is editable, so the Python
# sources are read from src/ where they are, but the import hook it installs knows the
# modules that existed at install time: a module added, moved or removed means a new install
# (with nothing to compile).
install_digest() {
    {
        find src/native CMakeLists.txt pyproject.toml -type f -print0 | sort -z | xargs -0 sha256sum
        find src/vok_token -name '*.py' -o -name '*.pyi' | sort
    } | sha256sum | cut -d' ' -f1
}

# install_vok_token NAME EXTRAS [PIP_ARGUMENTS...]: an editable install of vok-token (with the
# optional dependencies EXTRAS, a comma-separated list, or none for "") into the active
# environment. The native module is compiled in build/NAME, which persists between runs, so
# that only changed C++ sources are compiled again; nothing at all is done when the
# install_digest, the interpreter and the arguments are those of the last install, and its
# extras include EXTRAS. These
# are development builds: compiler warnings are errors, and the build type is RelWithDebInfo
# (-O2 with line tables, no link-time optimisation; see CMakeLists.txt).
install_vok_token() {
    local name="$1" extras="$2"
    shift 2
    local stamp="$VIRTUAL_ENV/.vok-token-$name"
    local built
    built="$(python -VV | head -1) | $(install_digest) | $*"
    # The stamp's first line says what was built, the second which extras came with it: the
    # demo's install (no extras) is satisfied by the tests' (extras "test").
    if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$built" ] &&
        { [ -z "$extras" ] || [ "$(sed -n 2p "$stamp")" = "$extras" ]; }; then
        echo "vok-token in $VIRTUAL_ENV is up to date"
        return
    fi
    require_build_tools
    rm -f "$stamp"
    # The build runs in this environment (no build isolation), so that CMake finds pybind11 at
    # the same path every time and keeps its objects.
    python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" ninja
    local log="build/$name/pip.log"
    mkdir -p "build/$name"
    echo "building the native module into build/$name (compile steps below; about a minute the first time, seconds after a small change)"
    # pip shows the build's output with -v only: all of it goes to the log, and the compile
    # steps ("[3/21] Building CXX object ...") to the terminal as they happen.
    if ! python -m pip install -v --no-build-isolation --upgrade-strategy only-if-needed \
        -Cbuild-dir="build/$name/{wheel_tag}" -Ccmake.build-type=RelWithDebInfo \
        -Ccmake.define.VOK_TOKEN_WERROR=ON "$@" -e ".${extras:+[$extras]}" </dev/null 2>&1 |
        tee "$log" | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }; then
        tail -n 60 "$log" >&2
        echo "the build failed; its whole log is in $log" >&2
        return 1
    fi
    printf '%s\n%s\n' "$built" "$extras" >"$stamp"
}
