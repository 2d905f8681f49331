#!/usr/bin/env bash
# Runs every test: builds the wheels once, installs them into a fresh .venv-test, lints, runs pytest.
# Extra arguments go to pytest (e.g. ./test.sh tests/catalog -x).
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=.venv-test
WHEELS=build/wheelhouse
rm -rf "$VENV" "$WHEELS"
"$PYTHON" -m venv "$VENV"
"$VENV/bin/pip" wheel -q -w "$WHEELS" ".[test]" ./companions/tavrel-plugins
"$VENV/bin/pip" install -q --no-index --find-links "$WHEELS" "kestrun[test]" tavrel.plugins
# Lint: Python errors, and C++ that is not laid out as .clang-format says.
"$VENV/bin/ruff" check --quiet .
find src -name '*.cpp' -o -name '*.hpp' | sort | xargs "$VENV/bin/clang-format" --dry-run --Werror
"$VENV/bin/python" tools/lint_loops.py src
export KESTRUN_WHEELHOUSE="$PWD/$WHEELS"
exec "$VENV/bin/python" -m pytest "$@"
