"""`kestrun version check` on real installed distributions: the report, the package pattern,
--include, the major.minor bracket, quiet mode and the missing toolkit distribution."""
import logging
import platform
import sys

import pytest

import kestrun.cli.commands.version.check as check
from check_env import installed, isolate, records, run_check, stand_in_listings, table

TOOLKIT = {
    "kestrun": "21.1.0",
    "kestrun.trelis": "21.1.5",
    "lumora.libs.parser": "21.1b1",
    "tavrel.plugins": "21.1.0",
}
OTHERS = {"kestrun-tools": "9.0", "kestrunx": "9.0", "requests": "2.0", "Reqtool": "1.0"}
TOOLKIT_ROWS = [[name, version] for name, version in sorted(TOOLKIT.items())]

NOT_INSTALLED = "This command can only be used in a Python environment with Kestrun installed."
MISMATCH = ("Fix version mismatches by updating all packages to the same {major}.{minor}.x "
            "version range using:\n\n    kestrun version update [version]")


@pytest.fixture
def site(tmp_path, monkeypatch):
    """Installs `packages` ({name: version}) as the only distributions the command sees."""
    def make(packages):
        root = installed(tmp_path / "site", packages)
        isolate(monkeypatch, root)
        return root
    return make


def assert_plain(error, message):
    assert type(error) is Exception and str(error) == message
    assert error.__cause__ is None and error.__context__ is None


def test_command_declaration():
    cls = check.VersionCheckSubCommand
    assert cls.__doc__ == "\n    Simple command to return currently installed Kestrun version\n    "
    assert (cls.name, cls.help) == ("check", "display currently installed Kestrun version")
    assert cls.description == ("\n    Display the installed Kestrun version, including all "
                               "individual components.\n    ")
    assert (cls.KESTRUN_DISTRO_NAME, cls.CHECK_OUTDATED_CMD, cls.CHECK_UPTODATE_CMD) == (
        "kestrun", "pip3 list --outdated --format=json", "pip3 list --uptodate --format=json")
    command = cls(prog="kestrun version check")
    assert vars(command.parser.parse_args([])) == {"check_outdated": False, "include": []}
    assert command.KESTRUN_PKGS_PATTERNS == (
        r"^(kestrun|lumora|tavrel|webport|modelport|modeldiff|kestrun.contrib|lumora.flowmill"
        r"|quarlin|vrex|morbane|scourel)($|\..+$)")


def test_report_of_the_toolkit_packages(site, caplog):
    site(TOOLKIT | OTHERS)
    caplog.set_level(logging.INFO)
    assert run_check() is None
    lines = records(caplog)
    assert lines[:2] == [
        "You are currently running Kestrun version: 21.1.0",
        "Python: {}.{}.{} [{}]".format(*sys.version_info[:3], platform.architecture()[0]),
    ]
    # dotted names come from the metadata, though the folders say kestrun_trelis-21.1.5
    assert table(caplog) == TOOLKIT_ROWS
    assert lines[2].split() == ["Package", "Version"]


@pytest.mark.parametrize("argv,extra", [
    ([], []),
    (["--include"], []),
    (["--include", "req"], [["requests", "2.0"]]),
    (["--include", "eq", "Tavrel"], []),
    (["--include", "Req", "kestrun"],
     [["Reqtool", "1.0"], ["kestrun-tools", "9.0"], ["kestrunx", "9.0"]]),
], ids=["left-out", "no-values", "prefix", "anchored-and-case-sensitive", "no-second-copy"])
def test_include_adds_matching_packages_to_the_table(site, caplog, argv, extra):
    site(TOOLKIT | OTHERS)
    caplog.set_level(logging.INFO)
    run_check(argv)
    assert table(caplog) == sorted(TOOLKIT_ROWS + extra)


def test_mismatched_ranges_log_a_critical_table_and_raise(site, caplog):
    site({"kestrun": "21.1.0", "kestrun.trelis": "21.10.0", "requests": "2.0"})
    caplog.set_level(logging.INFO)
    with pytest.raises(Exception) as info:
        run_check(["--include", "req", "--outdated"])
    assert_plain(info.value, MISMATCH)
    critical = records(caplog, logging.CRITICAL)
    assert critical[0] == "Your environment has mismatched Kestrun versions!"
    assert table(caplog, logging.CRITICAL) == [["kestrun", "21.1.0"], ["kestrun.trelis", "21.10.0"]]
    assert len(records(caplog)) == 2 + len(critical)  # version and Python lines, then the above


def test_quiet_mode_prints_the_bare_version(site, caplog, capsys, monkeypatch):
    site({"kestrun": "21.1.0", "kestrun.trelis": "21.10.0"})
    runs = stand_in_listings(monkeypatch, "not run")
    caplog.set_level(logging.DEBUG)
    run_check(["--outdated", "--include", "("], verbosity=-1)
    assert capsys.readouterr() == ("21.1.0\n", "")
    assert (records(caplog), runs) == ([], [])


@pytest.mark.parametrize("verbosity", [0, -1])
def test_missing_toolkit_distribution(site, caplog, capsys, verbosity):
    site({"kestrun.trelis": "21.1.0"})
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as info:
        run_check(verbosity=verbosity)
    assert_plain(info.value, NOT_INSTALLED)
    assert capsys.readouterr() == ("", "")
    assert records(caplog) == []


@pytest.mark.parametrize("distro,first", [("bravik", "(kestrun|bravik)"), ("lumora", "kestrun")])
def test_derived_distribution_name(site, caplog, distro, first):
    class Derived(check.VersionCheckSubCommand):
        KESTRUN_DISTRO_NAME = distro

    site({"bravik": "3.2.0", "bravik.core": "3.2.1", "bravikx": "3.2.0", "kestrun.trelis": "3.2.0",
          "lumora": "3.2.4"})
    caplog.set_level(logging.INFO)
    command = Derived(prog="kestrun version check")
    assert command.KESTRUN_PKGS_PATTERNS.startswith("^({}|lumora|".format(first))
    command.run(command.parser.parse_args([]))
    version = {"bravik": "3.2.0", "lumora": "3.2.4"}[distro]
    assert records(caplog)[0] == "You are currently running Kestrun version: " + version
    rows = [["kestrun.trelis", "3.2.0"], ["lumora", "3.2.4"]]
    if distro == "bravik":
        rows = [["bravik", "3.2.0"], ["bravik.core", "3.2.1"]] + rows
    assert table(caplog) == rows


@pytest.mark.parametrize("metadata", [
    b"Metadata-Version: 2.1\nVersion: 21.1.0\n",
    b"Metadata-Version: 2.1\nName:\nVersion: 21.1.0\n\nName: kestrun.body\n",
    b"Metadata-Version: 2.1\nName: kestrun.\xff\nVersion: 21.1.0\n",
], ids=["no-name", "empty-name", "undecodable"])
def test_metadata_without_a_usable_name_falls_back_to_the_project_name(
        site, tmp_path, caplog, metadata):
    info = tmp_path / "site" / "kestrun_widgets-21.1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_bytes(metadata)
    site(TOOLKIT)
    caplog.set_level(logging.INFO)
    run_check(["--include", "kestrun-w"])
    assert table(caplog) == sorted(TOOLKIT_ROWS + [["kestrun-widgets", "21.1.0"]])
