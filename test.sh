#!/usr/bin/env bash
# Runs every test: builds the wheels, installs them into a fresh .venv-test, lints, runs pytest
# (on a worker per core; see tests/conftest.py). Extra arguments go to pytest
# (e.g. ./test.sh tests/catalog -x).
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=.venv-test
WHEELS=build/wheelhouse
rm -rf "$VENV" "$WHEELS"
"$PYTHON" -m venv "$VENV" &  # made while the wheels build
venv_made=$!
PYTHON=$PYTHON bash tests/build-wheels.sh "$WHEELS" -Cbuild-dir=build/test-{wheel_tag}
wait "$venv_made"
"$VENV/bin/pip" install -q --no-index --find-links "$WHEELS" "kestrun[test]" tavrel.plugins
# Lint: Python errors, and C++ that is not laid out as .clang-format says.
"$VENV/bin/ruff" check --quiet .
find src -name '*.cpp' -o -name '*.hpp' | sort | xargs "$VENV/bin/clang-format" --dry-run --Werror
"$VENV/bin/python" tools/lint_loops.py src
export KESTRUN_WHEELHOUSE="$PWD/$WHEELS"
exec "$VENV/bin/python" -m pytest "$@"
