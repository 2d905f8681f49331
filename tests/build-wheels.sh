#!/usr/bin/env bash
# Puts the wheels of a test run into the folder $1: kestrun's, built with compiler warnings as
# errors (further arguments go to its `pip wheel`, e.g. -Cbuild-dir=...), the companion's, and
# those of every requirement of kestrun[test], so that the run installs offline.
#
# What is kept in build/ between runs: the build environment and the build folder, so that
# only what changed is compiled again (pip's isolated build environment is new on every run,
# and a new one makes CMake start over), and the requirements' wheels, fetched again only when
# they no longer satisfy pyproject.toml (remove build/requirements for newer releases).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
out=$1
shift
env=build/env-$("$PYTHON" -c 'import sys; print(sys.implementation.cache_tag)')
requirements=build/requirements
pip=("$env/bin/python" -m pip)
"${pip[@]}" --version >/dev/null 2>&1 || { rm -rf "$env" && "$PYTHON" -m venv "$env"; }

"${pip[@]}" wheel -q -w "$out" ./companions/tavrel-plugins &
companion=$!

"$env/bin/python" - <<'PY'
import ast, importlib, re, subprocess, sys

def install(requirements):
    if requirements:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *requirements], check=True)

with open("pyproject.toml") as project:
    text = project.read()
install(ast.literal_eval(re.search(r"^requires = (\[.*?\])", text, re.M | re.S)[1]))
importlib.invalidate_caches()
# and CMake and Ninja, when the machine has none recent enough
backend = importlib.import_module(re.search(r'^build-backend = "(.*)"', text, re.M)[1])
install(backend.get_requires_for_build_wheel())
PY
"${pip[@]}" wheel -q --no-build-isolation --no-deps -w "$out" \
    -Ccmake.define.KESTRUN_WERROR=ON "$@" .
wait "$companion"

kestrun=$(echo "$out"/kestrun-*.whl)
"${pip[@]}" wheel -q --no-index --find-links "$requirements" -w "$out" "$kestrun[test]" \
    2>/dev/null || {
    "${pip[@]}" wheel -q -w "$requirements" "$kestrun[test]"
    rm "$requirements"/kestrun-*.whl
    "${pip[@]}" wheel -q --no-index --find-links "$requirements" -w "$out" "$kestrun[test]"
}
