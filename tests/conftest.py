"""How the suite is spread over pytest-xdist workers (`-n auto --dist loadgroup`, set in
pyproject.toml).

Session fixtures are made once per worker. The tests that share a fixture too costly to
build on every worker go into one xdist group, so that one worker builds it. The longest
tests are handed out first, so that no worker starts one when the others are nearly done:
by the durations of the last runs (kept in pytest's cache), and, for tests not run before,
those that build virtual environments first.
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
DURATIONS = "kestrun/durations"  # test id -> seconds (setup, call and teardown) when last run

_durations = {}


@pytest.hookimpl(tryfirst=True)  # before xdist reads the groups
def pytest_collection_modifyitems(config, items):
    for item in items:
        for name in sorted(SHARED_FIXTURES.keys() & set(item.fixturenames)):
            item.add_marker(pytest.mark.xdist_group(SHARED_FIXTURES[name]))
    cache = getattr(config, "cache", None)
    known = cache.get(DURATIONS, {}) if cache else {}

    def expected_seconds(item):
        guess = 10.0 if VENV_FIXTURES.intersection(item.fixturenames) else 0.0
        return known.get(item.nodeid, guess)

    # A stable sort on what every worker reads alike: they must collect the same order.
    items.sort(key=expected_seconds, reverse=True)


def pytest_runtest_logreport(report):
    _durations[report.nodeid] = _durations.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    cache = getattr(session.config, "cache", None)
    if cache and _durations and not hasattr(session.config, "workerinput"):
        cache.set(DURATIONS, {**cache.get(DURATIONS, {}), **_durations})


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
