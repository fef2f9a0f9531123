#!/usr/bin/env bash
# Builds the documentation site from docs/ (Sphinx with MyST Markdown and the furo theme) into
# build/docs, with warnings as errors, as CI does; open build/docs/index.html. The API pages
# are read from the docstrings of the installed module, so this uses the development
# environment of tools/test.sh (.venv) and adds the docs extra's packages (pyproject.toml)
# where they are missing. Extra arguments go to sphinx-build, e.g. -E to read every page again.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib/venv.sh .venv
install_vok_token venv test
# Only the extra's own requirements: installing ".[docs]" would build vok-token again.
mapfile -t requirements < <(python -c 'import tomllib
with open("pyproject.toml", "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"]["docs"]))')
python -m pip install -q "${requirements[@]}"
python -m sphinx -W --keep-going -b html "$@" docs build/docs
