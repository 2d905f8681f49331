#!/usr/bin/env bash
# Runs every test: builds the wheels once, installs them into a fresh .venv-test, runs pytest.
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
export KESTRUN_WHEELHOUSE="$PWD/$WHEELS"
exec "$VENV/bin/python" -m pytest "$@"
