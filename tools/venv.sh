# Sourced by the other scripts: creates the virtual environment named by $1 if needed,
# activates it, and installs the vok_engine stand-in into it.
if ! command -v g++ >/dev/null 2>&1; then
    apt-get update -qq && apt-get install -y -qq g++ >/dev/null
fi
python3 -m venv "$1"
. "$1/bin/activate"
python -m pip install -q --upgrade pip
python -m pip install -q ./stand-ins/vok_engine
