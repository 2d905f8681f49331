#!/usr/bin/env bash
# Sets everything up in .venv (the toolkit and its companion) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
"$PYTHON" -m venv .venv
.venv/bin/pip install -q . ./companions/tavrel-plugins
.venv/bin/kestrun --help
.venv/bin/kestrun-manifest examples/hello/hello.tem --profile dev
