"""The outdated-package report of `kestrun version check --outdated`, fed by a stand-in
installer first on PATH (the real installer against a local index: test_check_command)."""
import json
import logging

import pytest

from check_env import installed, isolate, records, run_check, stand_in_installer, table

NO_INDEX = ("Failed to collect up-to-date package information from PyPI. Do you have adquate "
            "network connectivity/proxy?")
NOTICE = "\nChecking for outdated packages..."
PIP_RETRY_WARNING = (
    "WARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) "
    "after connection broken by 'NewConnectionError('<HTTPConnection object>: Failed to "
    "establish a new connection: [Errno 111] Connection refused')': /simple/kestrun/\n")


def listed(*pairs):
    return [{"name": name, "version": "0", "latest_version": latest, "latest_filetype": "wheel"}
            for name, latest in pairs]


SEVEN = ["kestrun", "kestrun.async", "kestrun.log", "kestrun.tcl", "kestrun.utils", "lumora",
         "tavrel"]

CASES = {
    "mixed": (
        {"kestrun": "0.1.0", "kestrun.async": "0.1", "kestrun.trelis": "0.1.0",
         "lumora": "0.1.0", "lumora.libs.parser": "0.1.0", "requests": "1.0"},
        # a repeated name keeps its last object; requests is listed but not selected
        listed(("kestrun", "9.9.9"), ("kestrun.async", "0.1.0"), ("kestrun.trelis", "0.1.0"),
               ("lumora.libs.parser", "0.2.0"), ("requests", "2.0"), ("kestrun", "0.1.1")),
        [["kestrun", "0.1.0", "0.1.1"], ["kestrun.async", "0.1", "0.1.0"],
         ["kestrun.trelis", "0.1.0", "0.1.0"], ["lumora", "0.1.0"],
         ["lumora.libs.parser", "0.1.0", "0.2.0"]],
        ["kestrun kestrun.async lumora.libs.parser"],
    ),
    "seven": (
        dict.fromkeys(SEVEN, "0.1.0"),
        listed(*[(name, "0.2.0") for name in SEVEN]),
        [[name, "0.1.0", "0.2.0"] for name in SEVEN],
        ["kestrun kestrun.async kestrun.log", "kestrun.tcl kestrun.utils lumora", "tavrel"],
    ),
    "up-to-date": (
        {"kestrun": "0.1.0", "tavrel.plugins": "0.1.0"},
        listed(("tavrel.plugins", "0.1.0"), ("pip", "99.0")),
        [["kestrun", "0.1.0"], ["tavrel.plugins", "0.1.0", "0.1.0"]],
        [],
    ),
}


@pytest.fixture
def environment(tmp_path, monkeypatch, caplog):
    """Installs packages, puts a stand-in installer first on PATH, and captures the log."""
    def make(packages, stdout, **installer):
        isolate(monkeypatch, installed(tmp_path / "site", packages))
        stand_in_installer(tmp_path / "bin", monkeypatch, stdout, **installer)
        caplog.set_level(logging.INFO)
    return make


@pytest.mark.parametrize("packages,listing,rows,hints", CASES.values(), ids=CASES.keys())
def test_report(environment, caplog, packages, listing, rows, hints):
    environment(packages, listing)
    run_check(["--outdated"])
    info = records(caplog, logging.INFO)
    assert info[2] == NOTICE
    assert info[3].split() == ["Package", "Version", "Latest"]
    assert table(caplog) == rows
    warnings = records(caplog, logging.WARNING)
    if hints:
        assert warnings == ["Note - you can upgrade outdated packages with:"] + [
            "    pip install --upgrade " + group for group in hints]
        assert info[-1] != "All your packages are up to date!"
    else:
        assert warnings == []
        assert info[-1] == "All your packages are up to date!"


@pytest.mark.parametrize("installer,error,message", [
    ({"stdout": "[]", "status": 1}, Exception, NO_INDEX),
    ({"stdout": "[]", "stderr": PIP_RETRY_WARNING}, Exception, NO_INDEX),
    ({"stdout": "ERROR: no such option\n"}, json.JSONDecodeError, None),
    ({"stdout": [{"name": "kestrun"}]}, KeyError, None),
    ({"stdout": [{"version": "1"}]}, KeyError, None),
], ids=["fails", "index-unreachable", "not-json", "no-latest-version", "no-name"])
def test_installer_failures_end_the_report(environment, caplog, installer, error, message):
    environment({"kestrun": "0.1.0"}, **installer)
    with pytest.raises(error) as info:
        run_check(["--outdated"])
    if message is not None:
        assert type(info.value) is Exception and str(info.value) == message
        assert info.value.__cause__ is None and info.value.__context__ is None
    assert records(caplog)[2:] == [NOTICE]


def test_other_installer_warnings_do_not_fail_the_report(environment, caplog):
    environment({"kestrun": "0.1.0"}, [],
                stderr="WARNING: Ignoring invalid distribution ~ip (/venv/site-packages)\n")
    run_check(["--outdated"])
    assert records(caplog)[-1] == "All your packages are up to date!"
