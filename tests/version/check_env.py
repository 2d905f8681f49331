"""Environments for the version check tests: installed distributions at chosen versions,
the command run against them in-process or as the `kestrun` command, stand-in installer
listings, and one local package index for the real installer's listings.
"""
import importlib.metadata
import json
import logging
import os

import pkg_resources
import pytest

import kestrun.cli.commands.version.check as check
from kestrun.cli import utils
from harness import dist_info, run_command
from pkgindex import PackageIndex, index_env

# What the session's index offers; the installed versions are chosen per test.
INDEX_RELEASES = [
    ("kestrun", "0.1.0"),
    ("tavrel.plugins", "0.1.0"),
    ("kestrun.trelis", "0.1.5"),
    ("kestrun.async", "0.1.3"),
    ("lumora.libs.parser", "0.1.2"),
    ("requests", "2.0.0"),
]


def installed(site, packages):
    """dist-info folders of `packages` ({name: version}) in `site`, as an installer writes
    them (normalised folder names, the real name in METADATA). A kestrun among them keeps
    the installed toolkit's entry points, so the `kestrun` command still finds its commands.
    """
    for name, version in packages.items():
        dist_info(site, name, version)
        if name == "kestrun":
            (site / "kestrun-{}.dist-info".format(version) / "entry_points.txt").write_text(
                importlib.metadata.distribution("kestrun").read_text("entry_points.txt"))
    return site


def isolate(monkeypatch, site):
    """The module sees the distributions in `site` alone, through a real working set."""
    ws = pkg_resources.WorkingSet([str(site)])

    def get_distribution(name):
        dist = ws.find(pkg_resources.Requirement.parse(name))
        if dist is None:
            raise pkg_resources.DistributionNotFound(pkg_resources.Requirement.parse(name), ())
        return dist

    monkeypatch.setattr(check, "working_set", ws)
    monkeypatch.setattr(check, "get_distribution", get_distribution)


def run_check(argv=(), verbosity=0, cls=None):
    """Construct the command as the host does, parse `argv` with its parser and run it."""
    command = (cls or check.VersionCheckSubCommand)(prog="kestrun version check",
                                                    verbosity=verbosity)
    return command.run(command.parser.parse_args(list(argv)))


def records(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == check.__name__ and (level is None or r.levelno == level)]


def table(caplog, level=logging.INFO):
    """The rows (lists of cells) of the package table logged at `level`."""
    lines = records(caplog, level)
    start = next(i for i, line in enumerate(lines) if line.startswith("Package"))
    rows = []
    for line in lines[start + 2:]:
        if line.startswith("All your packages"):
            break
        rows.append(line.split())
    return rows


# An installer listing that ends with status 1 (what the host's `cmd` raises then).
FAILED_LISTING = utils.CommandError(1, "pip3 list", output="ERROR: could not connect\n")


def stand_in_listings(monkeypatch, outdated, uptodate=(), fails=None):
    """The host's `cmd` answers the installer's two listings with `outdated` and `uptodate`
    (a JSON-able value or a text) as their output; `fails` maps a listing ("outdated",
    "uptodate") to the exception its run raises. Returns the command lines run.
    """
    runs = []

    def cmd(command, env=None, incl_stderr=True):
        assert incl_stderr is False  # the listings are parsed as JSON
        runs.append(command)
        kind = "outdated" if " --outdated " in command else "uptodate"
        if kind in (fails or {}):
            raise fails[kind]
        output = {"outdated": outdated, "uptodate": uptodate}[kind]
        return output if isinstance(output, str) else json.dumps(output)

    monkeypatch.setattr(utils, "cmd", cmd)
    return runs


def kestrun_check(*args, site=None, env=None):
    """`kestrun version check ...` as a user runs it; `site` goes first on PYTHONPATH."""
    full_env = dict(os.environ if env is None else env)
    if site is not None:
        full_env["PYTHONPATH"] = str(site)
    return run_command("kestrun", *args, env=full_env)


@pytest.fixture(scope="session")
def release_index(tmp_path_factory):
    """The local index of INDEX_RELEASES, served on 127.0.0.1 for the whole session."""
    index = PackageIndex(tmp_path_factory.mktemp("check-index"))
    for name, version in INDEX_RELEASES:
        index.add(name, version)
    with index.serving():
        yield index


def pip_env(url, retries="0", timeout=None):
    """The process environment with pip pointed at `url` alone."""
    env = index_env(url)
    env["PIP_RETRIES"] = retries
    if timeout is not None:
        env["PIP_TIMEOUT"] = timeout
    return env
