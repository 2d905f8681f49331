"""How the suite is spread over pytest-xdist workers (`-n auto --dist loadgroup`, set in
pyproject.toml).

Session fixtures are made once per worker. The tests that share a fixture too costly to
build on every worker go into one xdist group, so that one worker builds it; the tests that
build virtual environments are handed out first, so that no worker starts one of them when
the others are nearly done.
"""
import os
from pathlib import Path

import pytest
from harness import throwaway_venv  # noqa: F401  (session fixture)

# fixture name -> the xdist group of the tests that use it
SHARED_FIXTURES = {
    "throwaway_venv": "throwaway-venv",
    "steady": "steady-venv",  # test_update_pip.py: one environment for the runs that change nothing
}
# Fixtures that make a new virtual environment with real pip: seconds of work per test.
VENV_FIXTURES = {"throwaway_venv", "steady", "make_target"}


@pytest.hookimpl(tryfirst=True)  # before xdist reads the groups
def pytest_collection_modifyitems(items):
    for item in items:
        for name in sorted(SHARED_FIXTURES.keys() & set(item.fixturenames)):
            item.add_marker(pytest.mark.xdist_group(SHARED_FIXTURES[name]))
    # A stable sort: every worker must collect the same order.
    items.sort(key=lambda item: not VENV_FIXTURES.intersection(item.fixturenames))


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: a worker per core, but no more workers than the test files selected, and
    none (the tests run in this process) for a single file."""
    if "PYTEST_XDIST_AUTO_NUM_WORKERS" in os.environ:
        return None  # xdist's own reading of it
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    files = set()
    for arg in config.args:
        path = Path(config.invocation_params.dir, arg.split("::")[0])
        files.update(path.rglob("test_*.py") if path.is_dir() else [path])
    workers = min(cores or 1, len(files))
    return workers if workers > 1 else 0
