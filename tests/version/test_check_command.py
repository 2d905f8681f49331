"""`kestrun version check` as users run it: the real installer against a local index, an
index that cannot be reached, the host's error report, and a virtual environment's own
`kestrun` run without activating it."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import check_env
from check_env import installed, kestrun_check, pip_env
from harness import dist_info
from pkgindex import closed_port_url

release_index = check_env.release_index  # the session's index of newer releases

BASE = {"kestrun": "0.1.0", "tavrel.plugins": "0.1.0"}


def report(stdout):
    """(table rows, lines after the table) of the command's standard output."""
    lines = stdout.splitlines()
    start = lines.index(next(line for line in lines if line.startswith("Package")))
    rest = lines[start + 2:]
    end = next((i for i, line in enumerate(rest)
                if line.startswith(("All your", "Note -"))), len(rest))
    return [line.split() for line in rest[:end]], rest[end:]


@pytest.mark.parametrize("packages,rows,tail", [
    ({"kestrun.trelis": "0.1.0", "kestrun.async": "0.1.3", "lumora": "0.1.0",
      "lumora.libs.parser": "0.1.0", "requests": "1.0"},
     [["kestrun", "0.1.0"], ["kestrun.async", "0.1.3"], ["kestrun.trelis", "0.1.0", "0.1.5"],
      ["lumora", "0.1.0"], ["lumora.libs.parser", "0.1.0", "0.1.2"], ["tavrel.plugins", "0.1.0"]],
     ["Note - you can upgrade outdated packages with:",
      "    pip install --upgrade kestrun.trelis lumora.libs.parser"]),
    ({"kestrun.async": "0.1.3"},
     [["kestrun", "0.1.0"], ["kestrun.async", "0.1.3"], ["tavrel.plugins", "0.1.0"]],
     ["All your packages are up to date!"]),
], ids=["outdated", "up-to-date"])
def test_outdated_with_the_real_installer(release_index, tmp_path, packages, rows, tail):
    site = installed(tmp_path / "site", BASE | packages)
    result = kestrun_check("version", "check", "--outdated", site=site,
                           env=pip_env(release_index.url))
    assert result.returncode == 0, result.stderr
    assert "Checking for outdated packages..." in result.stdout
    assert report(result.stdout) == (rows, tail)


def test_unreachable_index_is_no_success(tmp_path):
    site = installed(tmp_path / "site", BASE)
    # one retry, so pip says what a user's default settings show: it could not connect
    result = kestrun_check("version", "check", "--outdated", site=site,
                           env=pip_env(closed_port_url(), retries="1"))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "kestrun: error: Exception: Failed to collect up-to-date package information from "
        "PyPI. Do you have adquate network connectivity/proxy?"]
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
