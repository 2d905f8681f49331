"""The outdated-package report of `kestrun version check --outdated`, fed by stand-in
installer listings (the real installer against a local index: test_check_command)."""
import json
import logging
import shlex
import sysconfig
from pathlib import Path

import pytest

import kestrun.cli.commands.version.check as check
from check_env import (FAILED_LISTING, installed, isolate, records, run_check,
                       stand_in_listings, table)

NO_INDEX = ("Failed to collect up-to-date package information from PyPI. Do you have adquate "
            "network connectivity/proxy?")
NOTICE = "\nChecking for outdated packages..."
UP_TO_DATE = "All your packages are up to date!"


def unanswered(*names):
    return ("No latest release known for: {} (the package index did not answer for them, or "
            "holds no release as new as the installed one)".format(", ".join(names)))


def listed(*pairs):
    return [{"name": name, "version": "0", "latest_version": latest, "latest_filetype": "wheel"}
            for name, latest in pairs]


def current(*names):
    return [{"name": name, "version": "0"} for name in names]


SEVEN = ["kestrun", "kestrun.async", "kestrun.log", "kestrun.tcl", "kestrun.utils", "lumora",
         "tavrel"]

CASES = {
    "mixed": (
        {"kestrun": "0.1.0", "kestrun.async": "0.1", "kestrun.trelis": "0.1.0",
         "lumora": "0.1.0", "lumora.libs.parser": "0.1.0", "requests": "1.0"},
        # a repeated name keeps its last object; requests is listed but not selected
        listed(("kestrun", "9.9.9"), ("kestrun.async", "0.1.0"), ("kestrun.trelis", "0.1.0"),
               ("lumora.libs.parser", "0.2.0"), ("requests", "2.0"), ("kestrun", "0.1.1")),
        current("lumora"),
        [["kestrun", "0.1.0", "0.1.1"], ["kestrun.async", "0.1", "0.1.0"],
         ["kestrun.trelis", "0.1.0", "0.1.0"], ["lumora", "0.1.0"],
         ["lumora.libs.parser", "0.1.0", "0.2.0"]],
        [],
        ["kestrun kestrun.async lumora.libs.parser"],
    ),
    "seven": (
        dict.fromkeys(SEVEN, "0.1.0"),
        listed(*[(name, "0.2.0") for name in SEVEN]),
        [],
        [[name, "0.1.0", "0.2.0"] for name in SEVEN],
        [],
        ["kestrun kestrun.async kestrun.log", "kestrun.tcl kestrun.utils lumora", "tavrel"],
    ),
    "up-to-date": (
        {"kestrun": "0.1.0", "tavrel.plugins": "0.1.0"},
        listed(("tavrel.plugins", "0.1.0"), ("pip", "99.0")),
        current("kestrun"),
        [["kestrun", "0.1.0"], ["tavrel.plugins", "0.1.0", "0.1.0"]],
        [],
        [],
    ),
    # in neither listing: the index said nothing about them; the rest is reported as usual
    "some-unanswered": (
        {"kestrun": "0.1.0", "kestrun.trelis": "0.1.0", "lumora": "0.1.0", "tavrel": "0.1.0"},
        listed(("kestrun.trelis", "0.2.0")),
        current("tavrel"),
        [["kestrun", "0.1.0"], ["kestrun.trelis", "0.1.0", "0.2.0"], ["lumora", "0.1.0"],
         ["tavrel", "0.1.0"]],
        ["kestrun", "lumora"],
        ["kestrun.trelis"],
    ),
    "unanswered-and-none-outdated": (
        {"kestrun": "0.1.0", "lumora": "0.1.0"},
        [],
        current("lumora"),
        [["kestrun", "0.1.0"], ["lumora", "0.1.0"]],
        ["kestrun"],
        [],
    ),
}


@pytest.fixture
def environment(tmp_path, monkeypatch, caplog):
    """Installs packages, stands in for the installer's listings, and captures the log."""
    def make(packages, outdated, uptodate=(), **options):
        isolate(monkeypatch, installed(tmp_path / "site", packages))
        caplog.set_level(logging.INFO)
        return stand_in_listings(monkeypatch, outdated, uptodate, **options)
    return make


@pytest.mark.parametrize("packages,outdated,uptodate,rows,silent,hints", CASES.values(),
                         ids=CASES.keys())
def test_report(environment, caplog, packages, outdated, uptodate, rows, silent, hints):
    environment(packages, outdated, uptodate)
    run_check(["--outdated"])
    info = records(caplog, logging.INFO)
    assert info[2] == NOTICE
    assert info[3].split() == ["Package", "Version", "Latest"]
    assert table(caplog) == rows
    expected = [unanswered(*silent)] if silent else []
    if hints:
        expected += ["Note - you can upgrade outdated packages with:"] + [
            "    pip install --upgrade " + group for group in hints]
    assert records(caplog, logging.WARNING) == expected
    assert (info[-1] == UP_TO_DATE) == (not silent and not hints)


def test_both_listings_run_the_environments_own_installer(environment):
    runs = environment({"kestrun": "0.1.0"}, [], current("kestrun"))
    run_check(["--outdated"])
    pip3 = shlex.quote(str(Path(sysconfig.get_path("scripts")) / "pip3"))
    assert sorted(runs) == [pip3 + " list --outdated --format=json",
                            pip3 + " list --uptodate --format=json"]


@pytest.mark.parametrize("listings,error,message", [
    ({"fails": {"outdated": FAILED_LISTING}}, Exception, NO_INDEX),
    ({"fails": {"uptodate": FAILED_LISTING}}, Exception, NO_INDEX),
    ({"uptodate": current("pip")}, Exception, NO_INDEX),
    ({"fails": {"outdated": KeyboardInterrupt()}}, KeyboardInterrupt, None),
    ({"outdated": "ERROR: no such option\n"}, json.JSONDecodeError, None),
    ({"uptodate": "ERROR: no such option\n"}, json.JSONDecodeError, None),
    ({"outdated": [{"name": "kestrun"}]}, KeyError, None),
    ({"outdated": [{"version": "1"}]}, KeyError, None),
], ids=["outdated-fails", "uptodate-fails", "nothing-answered", "interrupted", "not-json",
        "uptodate-not-json", "no-latest-version", "no-name"])
def test_failures_end_the_report_before_the_table(environment, caplog, listings, error,
                                                  message):
    environment({"kestrun": "0.1.0", "kestrun.trelis": "0.1.0"},
                **{"outdated": [], "uptodate": current("kestrun")} | listings)
    with pytest.raises(error) as info:
        run_check(["--outdated"])
    if message is not None:
        assert type(info.value) is Exception and str(info.value) == message
        assert info.value.__cause__ is None and info.value.__suppress_context__
    assert records(caplog)[2:] == [NOTICE]


def test_no_selected_package_is_no_failure(environment, caplog):
    environment({"kestrun": "0.1.0"}, [])
    command = check.VersionCheckSubCommand(prog="kestrun version check")
    command._check_for_updates([])
    assert records(caplog)[1:] == ["Package  Version  Latest", "-------  -------  ------",
                                   UP_TO_DATE]
