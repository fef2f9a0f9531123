# Sourced by the other scripts:
#
#   . tools/venv.sh DIR [PYTHON]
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

# The sources a build depends on, as one digest.
vok_token_sources_digest() {
    find src CMakeLists.txt pyproject.toml README.md -type f -not -name '*.pyc' -print0 |
        sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

# install_vok_token NAME PIP_ARGUMENTS...: pip install PIP_ARGUMENTS into the active
# environment, with a build directory build/NAME that persists between runs, unless the same
# sources were installed there with the same arguments already. These are development
# builds: compiler warnings are errors.
install_vok_token() {
    local name="$1"
    shift
    local stamp="$VIRTUAL_ENV/.vok-token-installed"
    local wanted
    wanted="$(python -VV | head -1) | $(vok_token_sources_digest) | $*"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        echo "vok-token in $VIRTUAL_ENV is up to date"
        return
    fi
    require_build_tools
    echo "building the native module into $VIRTUAL_ENV (about a minute the first time, seconds after a small change)"
    rm -f "$stamp"
    python -m pip install -q --upgrade-strategy only-if-needed -Cbuild-dir="build/$name/{wheel_tag}" \
        -Ccmake.define.VOK_TOKEN_WERROR=ON "$@"
    echo "$wanted" >"$stamp"
}
