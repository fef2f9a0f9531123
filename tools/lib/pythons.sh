# Sourced: find_python VERSION prints a working interpreter of that CPython version (on PATH,
# or installed by pyenv), or fails.
find_python() {
    local candidate
    for candidate in "$(command -v "python$1" 2>/dev/null)" \
        $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -rV); do
        if [ -n "$candidate" ] && "$candidate" -c 'import sys' >/dev/null 2>&1; then
            echo "$candidate"
            return
        fi
    done
    return 1
}
