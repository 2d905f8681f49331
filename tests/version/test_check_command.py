"""`kestrun version check` as users run it: the real installer against a local index that
answers, fails for some packages or for all of them, the host's error report, and a virtual
environment's own `kestrun` run without activating it."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import check_env
from check_env import INDEX_RELEASES, installed, kestrun_check, pip_env
from harness import dist_info
from pkgindex import closed_port_url

release_index = check_env.release_index  # the session's index of newer releases

BASE = {"kestrun": "0.1.0", "tavrel.plugins": "0.1.0"}


NO_INDEX = ("kestrun: error: Exception: Failed to collect up-to-date package information from "
            "PyPI. Do you have adquate network connectivity/proxy?")
UNANSWERED = ("No latest release known for: {} (the package index did not answer for them, or "
              "holds no release as new as the installed one)")


@pytest.fixture
def index(release_index, monkeypatch):
    """The session's index, with the faults a test sets cleared after it."""
    monkeypatch.setattr(release_index, "hang_seconds", 3.0)
    yield release_index
    for project in ["*"] + [name for name, _ in INDEX_RELEASES]:
        release_index.fault(project, None)


def report(stdout):
    """(table rows, lines after the table) of the command's standard output."""
    lines = stdout.splitlines()
    start = lines.index(next(line for line in lines if line.startswith("Package")))
    rest = lines[start + 2:]
    end = next((i for i, line in enumerate(rest)
                if line.startswith(("All your", "Note -", "No latest"))), len(rest))
    return [line.split() for line in rest[:end]], rest[end:]


def check_outdated(packages, url, tmp_path, **pip):
    site = installed(tmp_path / "site", BASE | packages)
    return kestrun_check("version", "check", "--outdated", site=site, env=pip_env(url, **pip))


OUTDATED = {"kestrun.trelis": "0.1.0", "kestrun.async": "0.1.3", "lumora.libs.parser": "0.1.0",
            "requests": "1.0"}
OUTDATED_ROWS = [["kestrun", "0.1.0"], ["kestrun.async", "0.1.3"],
                 ["kestrun.trelis", "0.1.0", "0.1.5"], ["lumora.libs.parser", "0.1.0", "0.1.2"],
                 ["tavrel.plugins", "0.1.0"]]
OUTDATED_TAIL = ["Note - you can upgrade outdated packages with:",
                 "    pip install --upgrade kestrun.trelis lumora.libs.parser"]


@pytest.mark.parametrize("packages,rows,tail", [
    (OUTDATED, OUTDATED_ROWS, OUTDATED_TAIL),
    ({"kestrun.async": "0.1.3"},
     [["kestrun", "0.1.0"], ["kestrun.async", "0.1.3"], ["tavrel.plugins", "0.1.0"]],
     ["All your packages are up to date!"]),
    # a toolkit package the index does not hold (built here, say) is not called up to date
    ({"lumora": "0.1.0", "kestrun.async": "0.1.3"},
     [["kestrun", "0.1.0"], ["kestrun.async", "0.1.3"], ["lumora", "0.1.0"],
      ["tavrel.plugins", "0.1.0"]],
     [UNANSWERED.format("lumora")]),
], ids=["outdated", "up-to-date", "not-on-the-index"])
def test_outdated_with_the_real_installer(index, tmp_path, packages, rows, tail):
    result = check_outdated(packages, index.url, tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Checking for outdated packages..." in result.stdout
    assert report(result.stdout) == (rows, tail)


@pytest.mark.parametrize("fault,retries", [
    (("*", "flaky"), "1"),  # the first request of each page answers 500
    (("kestrun.trelis", "stall"), "1"),  # ... or never answers; pip warns, then retries
], ids=["500-then-answers", "timeout-then-answers"])
def test_a_retry_that_succeeds_gives_the_normal_report(index, tmp_path, fault, retries):
    index.fault(*fault)
    result = check_outdated(OUTDATED, index.url, tmp_path, retries=retries, timeout="1")
    assert result.returncode == 0, result.stderr
    assert report(result.stdout) == (OUTDATED_ROWS, OUTDATED_TAIL)


def test_a_package_the_index_fails_for_is_named_and_the_rest_reported(index, tmp_path):
    index.fault("lumora.libs.parser", "500")
    result = check_outdated(OUTDATED, index.url, tmp_path)
    assert result.returncode == 0, result.stderr
    rows = [row[:2] if row[0] == "lumora.libs.parser" else row for row in OUTDATED_ROWS]
    assert report(result.stdout) == (rows, [
        UNANSWERED.format("lumora.libs.parser"),
        "Note - you can upgrade outdated packages with:",
        "    pip install --upgrade kestrun.trelis"])


@pytest.mark.parametrize("fault,url", [
    (None, "closed-port"),
    (("*", "500"), None),
    (("*", "404"), None),
    (("*", "html"), None),
    (None, "http://192.0.2.1/simple/"),  # not local and not https: pip ignores it
], ids=["closed-port", "500", "404", "html", "insecure-host"])
def test_an_index_that_answers_for_nothing_is_no_success(index, tmp_path, fault, url):
    if fault:
        index.fault(*fault)
    url = closed_port_url() if url == "closed-port" else url or index.url
    result = check_outdated({"kestrun.trelis": "0.1.0"}, url, tmp_path)
    assert (result.returncode, result.stderr.splitlines()) == (1, [NO_INDEX])
    assert result.stdout.splitlines()[-1] == "Checking for outdated packages..."


MISMATCH_MESSAGE = [
    "kestrun: error: Exception: Fix version mismatches by updating all packages to the same "
    "{major}.{minor}.x version range using:",
    "",
    "    kestrun version update [version]",
]


@pytest.mark.parametrize("verbose", [False, True])
def test_command_errors_reach_the_user_as_a_message(tmp_path, verbose):
    site = installed(tmp_path / "site", BASE | {"kestrun.trelis": "0.10.0"})
    result = kestrun_check(*(["-v"] if verbose else []), "version", "check", site=site)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    if verbose:
        assert "Traceback (most recent call last):" in lines
        assert lines[-3:] == MISMATCH_MESSAGE
    else:
        assert lines == [
            "Your environment has mismatched Kestrun versions!",
            "Package         Version",
            "--------------  -------",
            "kestrun         0.1.0",
            "kestrun.trelis  0.10.0",
            "tavrel.plugins  0.1.0",
        ] + MISMATCH_MESSAGE


def test_quiet_prints_the_bare_version(tmp_path):
    site = installed(tmp_path / "site", BASE | {"kestrun.trelis": "0.10.0"})
    result = kestrun_check("-q", "version", "check", "--outdated", site=site,
                           env=pip_env(closed_port_url()))
    assert (result.returncode, result.stdout, result.stderr) == (0, "0.1.0\n", "")


def test_venv_command_reports_its_own_venv_without_activation(throwaway_venv, release_index):
    [site] = (throwaway_venv / "lib").glob("python*/site-packages")
    dist_info(site, "kestrun.trelis", "0.1.0")
    try:
        env = pip_env(release_index.url)
        env.pop("VIRTUAL_ENV", None)
        # the test environment's installer comes first on PATH, and it lacks kestrun.trelis
        env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env["PATH"]])
        result = subprocess.run(
            [str(throwaway_venv / "bin" / "kestrun"), "version", "check", "--outdated"],
            env=env, capture_output=True, text=True, timeout=300)
    finally:
        for info in site.glob("kestrun_trelis-*.dist-info"):
            for item in info.iterdir():
                item.unlink()
            info.rmdir()
    assert result.returncode == 0, result.stderr
    rows, tail = report(result.stdout)
    assert ["kestrun.trelis", "0.1.0", "0.1.5"] in rows
    assert tail[-1] == "    pip install --upgrade kestrun.trelis"
