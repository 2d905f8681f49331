"""The version update command with recorded host utilities and a scripted index: its command
lines, records and exits, the customisation hooks, and the recovery when an install fails."""
import json
import logging
import os
import shlex

import pytest
from kestrun.cli.commands.version.lookout import LookoutVersions
from kestrun.cli.commands.version.update import VersionUpdateCommand
from packaging.version import InvalidVersion
from update_env import StandIn, fake_venv

from kestrun.cli import utils as host_utils
from kestrun.cli.commands.version import update

LOGGER = "kestrun.cli.commands.version.update"
INSTALL = "pip3 install --disable-pip-version-check "
LISTING = "pip3 list --disable-pip-version-check --format json"


class HostUtils:
    """The host's utilities, recorded: `cmd` answers the listing, `failing` makes the
    install lines holding that text fail."""

    def __init__(self, listing=(), answer=True, failing=()):
        self.listing = json.dumps(list(listing))
        self.answer = answer
        self.failing = failing
        self.lines = []
        self.envs = []
        self.questions = []
        self.format_table = host_utils.format_table

    def cmd(self, line, env=None):
        self.lines.append(line)
        self.envs.append(env)
        if LISTING in line:
            return self.listing
        if any(text in line for text in self.failing):
            raise host_utils.CommandError(1, line, output="install failed")
        return ""

    def yes_or_no(self, question, default=None):
        self.questions.append((question, default))
        return self.answer


def lookout_offering(offered):
    """A query provider whose index offers `offered` (name -> version texts, newest first)."""
    class Lookout(LookoutVersions):
        asked = []  # noqa: RUF012

        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            cls.asked.append((list(packages), pre, venv))
            return {name: offered.get(name) for name in packages}

    return Lookout


def wrapped(venv, line):
    """The line as it runs inside the virtual environment `venv`."""
    return "bash -c " + shlex.quote(f"source {venv}/bin/activate; {line}")


def installed(*pairs):
    return [{"name": name, "version": version} for name, version in pairs]


@pytest.fixture
def host(monkeypatch, caplog):
    """host(**HostUtils options) puts recorded utilities in the module's place."""
    caplog.set_level(logging.INFO, logger=LOGGER)

    def make(**options):
        utils = HostUtils(**options)
        monkeypatch.setattr(update, "utils", utils)
        return utils
    return make


def run(command_class, argv=(), location=None, **run_options):
    command = command_class()
    args = command.parser.parse_args(list(argv))
    if location is not None:
        args.location = location
    command.run(args, **run_options)
    return args


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_module_and_command_surface():
    names = [n for n in vars(update) if not n.startswith("__")]
    assert names == ["sys", "json", "os", "logging", "Version", "utils", "Subcommand",
                     "LookoutVersions", "get_required_packages", "get_lumora_legacy_packages",
                     "get_optional_packages", "logger", "LUMORA_VERSION_BRACKET_BUG",
                     "OLD_LUMORA_PACKAGES", "ILLEGAL_CMD_CHARACTERS", "VersionUpdateCommand"]
    assert str(update.LUMORA_VERSION_BRACKET_BUG) == "19.7"
    assert update.OLD_LUMORA_PACKAGES == update.get_lumora_legacy_packages()
    assert update.ILLEGAL_CMD_CHARACTERS == "&;$"
    cls = VersionUpdateCommand
    assert [n for n in vars(cls) if not n.startswith("__")] == [
        "name", "help", "description", "KESTRUN_DISTRO_NAME", "PIP_INSTALL_CMD",
        "PIP_UNINSTALL_CMD", "ASK_CONFIRMATION", "KESTRUN_PACKAGES", "OPTIONAL_PACKAGES",
        "EXTERNAL_PACKAGES", "LOOKOUT_VERSIONS", "PROXIES", "_is_kestrun_package",
        "_execute_cmd", "_print_pkg_versions", "run"]
    assert cls.__doc__ is None and cls.__bases__ == (update.Subcommand,)
    assert cls.description.startswith("\n    Upgrade or downgrade this Kestrun installation")
    assert cls.description.endswith("re-installed again for 'safety'\n    ")
    assert (cls.PIP_INSTALL_CMD, cls.PIP_UNINSTALL_CMD) == (INSTALL, "pip3 uninstall --yes ")
    assert cls.LOOKOUT_VERSIONS is LookoutVersions and cls.PROXIES == {}
    command = cls(prog="kestrun version update")
    assert command.REQUIRED_PACKAGES is cls.KESTRUN_PACKAGES
    assert vars(command.parser.parse_args([])) == {"version": "latest", "yes": False,
                                                   "pre": False}
    assert vars(command.parser.parse_args(["21.1", "--yes", "--pre"])) == {
        "version": "21.1", "yes": True, "pre": True}
    help_text = command.parser.format_help()
    for text in ("[VERSION]", "Do not prompt for yes/no confirmation",
                 "Install pre-release and development versions"):
        assert text in help_text


@pytest.mark.parametrize("name,expected", [
    ("kestrun", True), ("kestrun.contrib", True), ("kestrun.trelis.extra", True),
    ("lumora.libs.sdk", True), ("webport.sub", True), ("tavrel.plugins", True),
    ("kestrunx", None), ("kestrun-extra", None), ("", None), ("Kestrun", None),
    ("lumora.abstract", True), ("lumora-abstract", None),
])
def test_is_kestrun_package(name, expected):
    assert VersionUpdateCommand()._is_kestrun_package(name) is expected


@pytest.mark.parametrize("line,character", [
    ("pip3 install 'a$b' 'c&d'", "&"), ("pip3 install x;y", ";"), ("echo $HOME", "$"),
])
def test_execute_cmd_refuses_illegal_characters(host, line, character):
    utils = host()
    with pytest.raises(ValueError) as info:
        VersionUpdateCommand()._execute_cmd(line, "/some/env")
    assert str(info.value) == f'Illegal character "{character}" in command "{line}"'
    assert utils.lines == []


def test_execute_cmd_wraps_for_another_environment(host):
    utils = host()
    command = VersionUpdateCommand()
    for venv in ("/envs/target", "/envs/target/"):
        command._execute_cmd("pip3 list", venv, env={"A": "1"})
    command._execute_cmd("pip3 list", "")
    command._execute_cmd(cmd="pip3 list", venv="/my env's")
    assert utils.lines == ["bash -c 'source /envs/target/bin/activate; pip3 list'"] * 2 + [
        "pip3 list", "bash -c " + shlex.quote("source " + shlex.quote("/my env's/bin/activate")
                                              + "; pip3 list")]
    assert utils.envs == [{"A": "1"}, {"A": "1"}, None, None]


def test_print_pkg_versions_logs_a_sorted_table(host, caplog):
    host()
    command = VersionUpdateCommand()
    command._print_pkg_versions({"b": {"version": "2"}, "B": {"version": "1"},
                                 "a": {"version": "3", "other": 0}})
    command._print_pkg_versions({})
    lines = [message for _, message in records(caplog)]
    assert lines == ["Package  Version", "-------  -------", "B        1", "a        3",
                     "b        2", "Package  Version", "-------  -------"]
    with pytest.raises(KeyError):
        command._print_pkg_versions({"a": {}})


@pytest.mark.parametrize("given,target,warned,pinned", [
    ("21.1.0", "21.1.0", False, "21.1.0"), ("21.01", "21.1", False, "21.10"),
    ("21.1.dev0", "21.1.dev0", False, "21.1.dev0"), ("21.1.1", "21.1", True, "21.10"),
    ("21.1rc1", "21.1", True, "21.10"), ("21.1.post1", "21.1", True, "21.10"),
])
def test_requested_version_is_settled_before_the_lookup(host, caplog, given, target, warned,
                                                        pinned):
    utils = host()
    lookout = lookout_offering({"kestrun": ["21.10", "21.1.dev0", "21.1.0", "21.1"]})

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout

    args = run(Command, [given, "--yes"])
    assert str(args.version) == target
    warning = ("WARNING", ("You provided a version that may not be available for all packages."
                           f"\nVersion {target} will be used instead\n"))
    assert (warning in records(caplog)) is warned
    assert utils.lines[-1] == INSTALL + f"'kestrun=={pinned}'"


def test_invalid_version_fails_before_any_installer_runs(host):
    utils = host()
    with pytest.raises(InvalidVersion):
        run(VersionUpdateCommand, ["LATEST"])
    assert utils.lines == []


def test_road_of_an_update_in_the_current_environment(host, caplog, monkeypatch):
    monkeypatch.setenv("KESTRUN_PROBE", "process")
    utils = host(listing=installed(("kestrun", "21.1.0"), ("requests", "2.0"),
                                   ("lumora.flowmill", "21.1.0"), ("kestrun", "21.1.1")))
    lookout = lookout_offering({"kestrun": ["22.0", "21.10.0"], "lumora.flowmill": ["21.10.0"],
                                "webport": ["5.0"], "tavrel": [""]})

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout
        PROXIES = {"HTTPS_PROXY": "http://proxy:3128", "KESTRUN_PROBE": "proxied"}  # noqa: RUF012

    run(Command, proxy=True, extra_requirements=["extra>=1", "it's"])
    required = VersionUpdateCommand.KESTRUN_PACKAGES
    assert lookout.asked == [(required + ["lumora.flowmill"], False, None)]
    assert utils.lines == [
        LISTING,
        "pip3 uninstall --yes kestrun lumora.flowmill",
        INSTALL + "'kestrun==22.0' 'lumora.flowmill==21.10.0' 'extra>=1' 'it'\"'\"'s'"]
    assert utils.envs[0]["HTTPS_PROXY"] == "http://proxy:3128"
    assert utils.envs[0]["KESTRUN_PROBE"] == "proxied" and utils.envs[1:] == [None, None]
    assert os.environ["KESTRUN_PROBE"] == "process" and "HTTPS_PROXY" not in os.environ
    assert utils.questions == [("Are you sure you want to continue", "no")]
    assert records(caplog) == [
        ("INFO", "Checking your current environment..."),
        ("INFO", "\n\nThe following packages will be removed:"),
        ("INFO", "Package          Version"), ("INFO", "---------------  -------"),
        ("INFO", "kestrun          21.1.1"), ("INFO", "lumora.flowmill  21.1.0"),
        ("INFO", "\nFetching package list... (it may take some time)"),
        ("INFO", "\n... and updated with:"),
        ("INFO", "Package          Version"), ("INFO", "---------------  ----------------"),
        ("INFO", "kestrun          latest (22.0)"),
        ("INFO", "lumora.flowmill  latest (21.10.0)"),
        ("WARNING", "Uninstalling existing packages..."),
        ("WARNING", "Installing new packages..."),
        ("INFO", "\nDone! Enjoy!")]
    assert VersionUpdateCommand.KESTRUN_PACKAGES == update.get_required_packages()


def test_nothing_installed_still_asks_and_installs_in_another_environment(host, caplog):
    utils = host(listing=installed(("requests", "2.0")))
    lookout = lookout_offering({"kestrun": ["21.10.0"], "webport": ["5.0"],
                                "lumora.flowmill": ["21.10.0"]})

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout

    run(Command, ["--pre"], location="/envs/t")
    assert lookout.asked == [(VersionUpdateCommand.KESTRUN_PACKAGES
                              + VersionUpdateCommand.OPTIONAL_PACKAGES, True, "/envs/t")]
    assert utils.questions and len(utils.lines) == 2
    assert utils.lines[1] == wrapped("/envs/t", INSTALL + "'kestrun==21.10.0' "
                                     "'lumora.flowmill==21.10.0' 'webport==5.0'")
    assert [m for _, m in records(caplog)] == [
        "\nFetching package list... (it may take some time)"]


def test_versions_below_the_bracket_install_the_legacy_set(host):
    utils = host(listing=installed(("kestrun", "21.1.0")))
    lookout = lookout_offering({"kestrun": ["19.6"], "lumora.libs.sdk": ["19.6.2"],
                                "lumora.flowmill": ["21.0"]})

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout

    run(Command, ["19.6", "--yes"])
    legacy = []
    for name in update.OLD_LUMORA_PACKAGES:
        if name == "lumora.libs.sdk":
            legacy.append("lumora.libs.sdk==19.6.2")
        elif name not in VersionUpdateCommand.KESTRUN_PACKAGES:
            legacy.append(name + "==19.6")
    expected = ["kestrun==19.6"] + legacy + ["tavrel==19.6"]
    assert utils.lines[-1] == INSTALL + " ".join(f"'{item}'" for item in expected)


@pytest.mark.parametrize("offered,listed", [
    ({"kestrun": ["21.10.0", "21.1.0"]}, "21.10.0, 21.1.0"),
    ({}, "(none)"),
])
def test_missing_version_ends_with_status_1_and_changes_nothing(host, caplog, offered, listed):
    utils = host(listing=installed(("kestrun", "21.1.0")))

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout_offering(offered)

    with pytest.raises(SystemExit) as info:
        run(Command, ["30.0", "--yes"])
    assert info.value.code == 1
    assert Command.LOOKOUT_VERSIONS.asked[-1] == (["kestrun"], False, None)
    assert records(caplog)[-1] == (
        "CRITICAL", "Provided version does not exist or is not available: 30.0\n"
        "Available versions: " + listed)
    assert utils.lines == [LISTING]


def test_latest_without_any_version_stops_before_the_uninstall(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0")))

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout_offering({"kestrun": [""]})

    with pytest.raises(SystemExit) as info:
        run(Command, ["--yes"])
    assert info.value.code == 1
    assert records(caplog)[-1][0] == "CRITICAL"
    assert "gave no versions" in records(caplog)[-1][1]
    assert utils.lines == [LISTING]


def test_declining_ends_with_status_0_after_both_tables(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0")), answer=False)

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout_offering({"kestrun": ["21.10.0"]})

    with pytest.raises(SystemExit) as info:
        run(Command)
    assert info.value.code == 0
    assert records(caplog)[-1] == ("CRITICAL", "\nBye.")
    assert "\n... and updated with:" in [m for _, m in records(caplog)]
    assert utils.lines == [LISTING]

    class Unasked(Command):
        ASK_CONFIRMATION = False

    run(Unasked)
    assert len(utils.questions) == 1 and len(utils.lines) == 4


@pytest.mark.parametrize("extra", ["a&b", "x; touch MARK", "$HOME"])
def test_illegal_extra_requirement_is_refused_before_the_question(host, extra):
    utils = host(listing=installed(("kestrun", "21.1.0")))

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout_offering({"kestrun": ["21.10.0"]})

    with pytest.raises(ValueError, match="Illegal character"):
        run(Command, extra_requirements=[extra])
    assert utils.lines == [LISTING] and utils.questions == []


def test_failed_install_puts_the_removed_packages_back(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0"), ("kestrun.trelis", "19.6")),
                 failing=["21.10.0"])

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout_offering({"kestrun": ["21.10.0"],
                                             "kestrun.trelis": ["21.10.0"]})

    with pytest.raises(host_utils.CommandError) as info:
        run(Command, ["--yes"], location="/envs/t")
    assert "21.10.0" in info.value.cmd
    assert utils.lines[-1] == wrapped("/envs/t", INSTALL + "'kestrun==21.1.0' "
                                      "'kestrun.trelis==19.6'")
    assert "\nDone! Enjoy!" not in [m for _, m in records(caplog)]


def test_failed_reinstall_names_the_missing_packages_and_the_remedy(host):
    host(listing=installed(("kestrun", "21.1.0"), ("kestrun.trelis", "19.6")),
         failing=["=="])

    class Command(VersionUpdateCommand):
        LOOKOUT_VERSIONS = lookout_offering({"kestrun": ["21.10.0"]})

    with pytest.raises(Exception) as info:
        run(Command, ["--yes"])
    message = str(info.value)
    assert type(info.value) is Exception
    assert "kestrun==21.1.0, kestrun.trelis==19.6" in message
    assert message.endswith(INSTALL + "'kestrun==21.1.0' 'kestrun.trelis==19.6'")
    assert isinstance(info.value.__cause__, host_utils.CommandError)


def test_hostile_names_and_directory_reach_the_installer_as_words(tmp_path, monkeypatch):
    names = ["kestrun.a b", "kestrun.it's", "kestrun.`touch MARK`", 'kestrun."q"']
    root, inside = fake_venv(tmp_path / "env 'x' `touch MARK` $(touch MARK)")
    inside.script(listing=installed(*[(name, "1.0") for name in names]),
                  versions={name: "Available versions: 2.0\n" for name in names})
    monkeypatch.setenv("PATH", StandIn(tmp_path / "outside").env()["PATH"])
    monkeypatch.chdir(tmp_path)

    class Command(VersionUpdateCommand):
        KESTRUN_PACKAGES = names
        OPTIONAL_PACKAGES = []  # noqa: RUF012

    run(Command, ["--yes"], location=str(root))
    calls = inside.calls()
    assert calls[0][:2] == ["pip3", "list"]
    assert sorted(c[3] for c in calls if c[1] == "index") == sorted(names)
    assert calls[-2] == ["pip3", "uninstall", "--yes"] + names
    assert calls[-1][:3] == ["pip3", "install", "--disable-pip-version-check"]
    assert sorted(calls[-1][3:]) == sorted(name + "==2.0" for name in names)
    assert StandIn(tmp_path / "outside").calls() == []
    assert not list(tmp_path.rglob("MARK"))


@pytest.mark.parametrize("names,warned", [
    (["bravik.core", "kestrun.trelis"], True),
    (["bravik.core", "kestrun.contrib"], False),
    (["kestrun", "kestrun.trelis"], False),
])
def test_mixture_of_internal_and_external_packages_is_reported(host, caplog, names, warned):
    host(listing=installed(*[(name, "1.0") for name in names]))

    class Command(VersionUpdateCommand):
        EXTERNAL_PACKAGES = ["kestrun", "bravik"]  # noqa: RUF012
        LOOKOUT_VERSIONS = lookout_offering({"kestrun": ["2.0"]})

    run(Command, ["--yes"])
    warnings = [m for level, m in records(caplog) if level == "WARNING"]
    mixture = ["Inconsistencies detected in this environment!",
               "Both bravik (internal) and kestrun (external) packages are present. "]
    assert (warnings[:2] == mixture) is warned
