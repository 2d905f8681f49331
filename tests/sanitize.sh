#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer, installs
# the project into .venv-sanitize and runs the test suite under them, on a worker per core. A
# sanitizer report fails the run. Extra arguments go to pytest (e.g. bash tests/sanitize.sh -x).
#
#   taskset -c 0,1 bash tests/sanitize.sh     # the run on 2 cores (two workers)
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
VENV=.venv-sanitize
WHEELS=build/sanitize-wheelhouse
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

rm -rf "$VENV" "$WHEELS"
"$PYTHON" -m venv "$VENV" &  # made while the wheels build
venv_made=$!
# -O1 -g in place of the build type's -O2, and a build folder of its own, so that the
# release build in build/ is left alone.
PYTHON=$PYTHON bash tests/build-wheels.sh "$WHEELS" \
    -Ccmake.build-type=RelWithDebInfo \
    -Cbuild-dir=build/sanitize-{wheel_tag} \
    -Ccmake.define.CMAKE_CXX_FLAGS="$FLAGS" \
    -Ccmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
wait "$venv_made"
"$VENV/bin/pip" install -q --no-index --find-links "$WHEELS" "kestrun[test]" tavrel.plugins

# Every test but those whose compiled code runs in another environment's interpreter (the
# throwaway venvs hold a release build) and the real-pip install runs, whose compiled paths
# the scripted-installer tests of the same commands already cover.
skip=(--ignore=tests/version/test_update_pip.py
      --deselect=tests/config/test_configuration.py::test_real_sources_in_precedence_order
      --deselect=tests/version/test_check_command.py::test_venv_command_reports_its_own_venv_without_activation)

# The interpreter itself is not instrumented: the sanitizer runtime is preloaded, and the
# allocator is plain malloc so that every object is checked. CPython leaks at exit by design.
# Child interpreters and console commands that the tests start inherit all of this.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$VENV/bin/python" -m pytest -p no:cacheprovider tests "${skip[@]}" "$@"
