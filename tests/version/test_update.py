"""The version update command with recorded host utilities and a scripted index: its command
lines, records and exits, the customisation hooks, the plan's refusals, and how a failed or
interrupted change is settled."""
import fcntl
import json
import logging
import os
import shlex
import signal
import sys
import sysconfig
import types

import pytest
from kestrun.cli.commands.version.lookout import LookoutVersions
from kestrun.cli.commands.version.update import VersionUpdateCommand
from packaging.version import InvalidVersion
from update_env import StandIn, fake_venv, unchangeable

from kestrun.cli import utils as host_utils
from kestrun.cli.commands.version import update

LOGGER = "kestrun.cli.commands.version.update"
INSTALL = "pip3 install --disable-pip-version-check "
LISTING = "pip3 list --disable-pip-version-check --format json"
SHOW = "pip3 show --disable-pip-version-check -f "
UNINSTALL = "pip3 uninstall --yes "
REINSTALL = INSTALL + "--force-reinstall --no-deps "
REWRITE = INSTALL + "--ignore-installed --no-deps "


def own(line, venv=None):
    """`line` as it runs: its installer is the environment's own, by absolute path."""
    scripts = os.path.join(venv, "bin") if venv else sysconfig.get_path("scripts")
    word, _, rest = line.partition(" ")
    return shlex.quote(os.path.join(scripts, word)) + " " + rest


def wrapped(venv, line):
    """The line as it runs inside the virtual environment `venv`."""
    return "bash -c " + shlex.quote(f"source {venv}/bin/activate; {own(line, venv)}")


def quoted(*items):
    return " ".join(f"'{item}'" for item in items)


class HostUtils:
    """The host's utilities, recorded: `cmd` answers the listing (`after` once an install
    line failed or ran) and `pip3 show`; `failing` makes the lines holding that text fail;
    `on_install` runs when an install line runs."""

    def __init__(self, listing=(), answer=True, failing=(), show="", after=None,
                 on_install=None):
        self.listing = json.dumps(list(listing))
        self.after = None if after is None else json.dumps(list(after))
        self.answer = answer
        self.failing = failing
        self.show = show
        self.on_install = on_install
        self.installed = False
        self.lines = []
        self.envs = []
        self.questions = []
        self.format_table = host_utils.format_table

    def cmd(self, line, env=None):
        self.lines.append(line)
        self.envs.append(env)
        if LISTING.partition(" ")[2] in line:
            return self.after if self.installed and self.after is not None else self.listing
        if SHOW.partition(" ")[2] in line:
            return self.show
        if " install " in line:
            self.installed = True
            if self.on_install:
                self.on_install(line)
        if any(text in line for text in self.failing):
            raise host_utils.CommandError(
                1, line, output="Collecting x\nERROR: install failed\nmore noise\n")
        return ""

    def yes_or_no(self, question, default=None):
        self.questions.append((question, default))
        return self.answer


def lookout_offering(offered):
    """A query provider whose index offers `offered` (name -> version texts, newest first);
    a name offered as "failed" leaves no entry, as a failed query does."""
    class Lookout(LookoutVersions):
        asked = []

        @classmethod
        def get_all_available_versions(cls, packages, pre=False, venv=None):
            cls.asked.append((list(packages), pre, venv))
            return {name: offered.get(name) for name in packages
                    if offered.get(name) != "failed"}

    return Lookout


def command_offering(offered, **attributes):
    return type("Command", (VersionUpdateCommand,),
                dict(LOOKOUT_VERSIONS=lookout_offering(offered), **attributes))


def installed(*pairs):
    return [{"name": name, "version": version} for name, version in pairs]


def shown(location, *packages):
    """`pip3 show -f` output: packages as (name, version, files or None for a lost RECORD)."""
    blocks = []
    for name, version, files in packages:
        lines = [f"Name: {name}", f"Version: {version}", f"Location: {location}", "Files:"]
        lines += ["Cannot locate RECORD or installed-files.txt"] if files is None else [
            "  " + f for f in files]
        blocks.append("\n".join(lines))
    return "\n---\n".join(blocks) + "\n"


@pytest.fixture
def host(monkeypatch, caplog, tmp_path):
    """host(**HostUtils options) puts recorded utilities in the module's place; the
    environment's lock file goes to `tmp_path`."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.setattr(update, "sys", types.SimpleNamespace(prefix=str(tmp_path),
                                                             exit=sys.exit))

    def make(**options):
        utils = HostUtils(**options)
        monkeypatch.setattr(update, "utils", utils)
        return utils
    return make


@pytest.fixture
def venv_dir(tmp_path):
    """A virtual-environment directory with an installer of its own."""
    root = tmp_path / "envs" / "t"
    (root / "bin").mkdir(parents=True)
    pip3 = root / "bin" / "pip3"
    pip3.write_text("#!/bin/sh\n")
    pip3.chmod(0o755)
    return str(root)


def run(command_class, argv=(), location=None, **run_options):
    command = command_class()
    args = command.parser.parse_args(list(argv))
    if location is not None:
        args.location = location
    command.run(args, **run_options)
    return args


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def messages(caplog):
    return [message for _, message in records(caplog)]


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
    assert (cls.PIP_INSTALL_CMD, cls.PIP_UNINSTALL_CMD) == (INSTALL, UNINSTALL)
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


def test_execute_cmd_runs_the_environments_own_installer(host, tmp_path, venv_dir):
    utils = host()
    command = VersionUpdateCommand()
    for venv in (venv_dir, venv_dir + "/"):
        command._execute_cmd("pip3 list", venv, env={"A": "1"})
    command._execute_cmd("pip3 list", "")
    command._execute_cmd("echo plain", None)
    odd = tmp_path / "my env's"
    (odd / "bin").mkdir(parents=True)
    os.symlink(os.path.join(venv_dir, "bin", "pip3"), odd / "bin" / "pip3")
    command._execute_cmd(cmd="pip3 list", venv=str(odd))
    inner = f"source {shlex.quote(str(odd / 'bin/activate'))}; {own('pip3 list', str(odd))}"
    assert utils.lines == [wrapped(venv_dir, "pip3 list")] * 2 + [
        own("pip3 list"), "echo plain", "bash -c " + shlex.quote(inner)]
    assert utils.envs == [{"A": "1"}, {"A": "1"}, None, None, None]
    with pytest.raises(Exception, match="has no installer of its own") as info:
        command._execute_cmd("pip3 list", str(tmp_path))
    assert type(info.value) is Exception and len(utils.lines) == 5


def test_print_pkg_versions_logs_a_sorted_table(host, caplog):
    host()
    command = VersionUpdateCommand()
    keys = ["b", "B", "a"]

    class Packages(dict):
        def keys(self):
            return keys

    command._print_pkg_versions(Packages(b={"version": "2"}, B={"version": "1"},
                                         a={"version": "3", "other": 0}))
    command._print_pkg_versions({}, level="warning")
    assert keys == ["b", "B", "a"]
    assert records(caplog) == [("INFO", line) for line in [
        "Package  Version", "-------  -------", "B        1", "a        3", "b        2"]] + [
        ("WARNING", "Package  Version"), ("WARNING", "-------  -------")]
    with pytest.raises(KeyError):
        command._print_pkg_versions({"a": {}})


@pytest.mark.parametrize("given,target,warned,pinned", [
    ("21.1.0", "21.1.0", False, "21.1.0"), ("21.01", "21.1", False, "21.1.dev0"),
    ("21.1.dev0", "21.1.dev0", False, "21.1.dev0"), ("21.1.1", "21.1", True, "21.1.dev0"),
    ("21.1rc1", "21.1", True, "21.1.dev0"), ("21.1.post1", "21.1", True, "21.1.dev0"),
])
def test_requested_version_is_settled_before_the_lookup(host, caplog, given, target, warned,
                                                        pinned):
    utils = host()
    Command = command_offering({"kestrun": ["21.10", "21.1.dev0", "21.1.0", "21.1"]})
    args = run(Command, [given, "--yes"])
    assert str(args.version) == target
    warning = ("WARNING", ("You provided a version that may not be available for all packages."
                           f"\nVersion {target} will be used instead\n"))
    assert (warning in records(caplog)) is warned
    assert utils.lines == [own(LISTING), own(INSTALL + f"'kestrun=={pinned}'")]


@pytest.mark.parametrize("extra", [["--dry-run"], ["ok", "--index-url=http://elsewhere/"],
                                   ["-e", "."]])
def test_invalid_version_and_installer_options_fail_before_any_installer_runs(host, extra):
    utils = host()
    with pytest.raises(InvalidVersion):
        run(VersionUpdateCommand, ["LATEST"])
    with pytest.raises(ValueError, match="is an installer option"):
        run(VersionUpdateCommand, extra_requirements=extra)
    assert utils.lines == []


def test_road_of_an_update_in_the_current_environment(host, caplog, monkeypatch):
    monkeypatch.setenv("KESTRUN_PROBE", "process")
    utils = host(listing=installed(("kestrun", "21.1.0"), ("requests", "2.0"),
                                   ("lumora.flowmill", "21.1.0"), ("kestrun", "21.1.1")))
    Command = command_offering(
        {"kestrun": ["22.0", "21.10.0"], "lumora.flowmill": ["21.10.0"], "webport": ["5.0"],
         "tavrel": [""]},
        PROXIES={"HTTPS_PROXY": "http://proxy:3128", "KESTRUN_PROBE": "proxied"})
    run(Command, proxy=True, extra_requirements=["extra>=1", "it's"])
    required = VersionUpdateCommand.KESTRUN_PACKAGES
    assert Command.LOOKOUT_VERSIONS.asked == [(required + ["lumora.flowmill"], False, None)]
    assert utils.lines == [
        own(LISTING), own(SHOW + "kestrun lumora.flowmill"),
        own(INSTALL + "'kestrun==22.0' 'lumora.flowmill==21.10.0' 'extra>=1' 'it'\"'\"'s'")]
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
        ("WARNING", "Installing new packages..."),
        ("INFO", "\nDone! Enjoy!")]
    assert VersionUpdateCommand.KESTRUN_PACKAGES == update.get_required_packages()


def test_packages_at_the_target_are_reinstalled_and_the_unreplaced_removed_last(host, caplog):
    utils = host(listing=installed(("kestrun", "2.0.0"), ("lumora", "1.0"),
                                   ("kestrun.myplugin", "1.0"), ("webport", "1.0"),
                                   ("kestrun.extra", "1.0")))

    class Command(command_offering({"kestrun": ["2.0"], "lumora": ["2.0"], "webport": None})):
        KESTRUN_PACKAGES = ["kestrun", "lumora"]
        OPTIONAL_PACKAGES = ["webport"]

    run(Command, extra_requirements=["kestrun.extra>=2"])
    assert utils.lines[2:] == [
        own(INSTALL + quoted("kestrun==2.0", "lumora==2.0", "kestrun.extra>=2")),
        own(REINSTALL + quoted("kestrun==2.0")),
        own(UNINSTALL + "kestrun.myplugin webport")]
    assert utils.questions
    assert records(caplog)[-4:] == [
        ("WARNING", "The following packages will be removed and not replaced: "
                    "kestrun.myplugin, webport"),
        ("WARNING", "Installing new packages..."),
        ("WARNING", "Uninstalling existing packages..."), ("INFO", "\nDone! Enjoy!")]


def test_nothing_installed_still_asks_and_installs_in_another_environment(host, caplog,
                                                                         venv_dir):
    utils = host(listing=installed(("requests", "2.0")))
    Command = command_offering({"kestrun": ["21.10.0"], "webport": ["5.0"],
                                "lumora.flowmill": ["21.10.0"]})
    run(Command, ["--pre"], location=venv_dir)
    assert Command.LOOKOUT_VERSIONS.asked == [(VersionUpdateCommand.KESTRUN_PACKAGES
                                               + VersionUpdateCommand.OPTIONAL_PACKAGES, True,
                                               venv_dir)]
    assert utils.questions and len(utils.lines) == 2
    assert utils.lines[1] == wrapped(venv_dir, INSTALL + "'kestrun==21.10.0' "
                                     "'lumora.flowmill==21.10.0' 'webport==5.0'")
    assert messages(caplog) == ["\nFetching package list... (it may take some time)"]


def test_versions_below_the_bracket_install_and_show_the_legacy_set(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0"), ("kestrun.trelis", "21.1.0")))
    Command = command_offering({"kestrun": ["19.6"], "lumora.libs.sdk": ["19.6.2"],
                                "lumora.flowmill": ["21.0"], "kestrun.trelis": ["19.6"]})
    run(Command, ["19.6", "--yes"])
    legacy = []
    for name in update.OLD_LUMORA_PACKAGES:
        if name == "lumora.libs.sdk":
            legacy.append("lumora.libs.sdk==19.6.2")
        elif name not in VersionUpdateCommand.KESTRUN_PACKAGES:
            legacy.append(name + "==19.6")
    expected = ["kestrun==19.6"] + legacy + ["tavrel==19.6"]
    assert utils.lines[2:] == [own(INSTALL + quoted(*expected)),
                               own(UNINSTALL + "kestrun.trelis")]
    said = messages(caplog)
    table = said[said.index("\n... and updated with:") + 3:][:len(expected)]
    assert sorted(line.split() for line in table) == sorted(
        item.split("==") for item in expected)
    assert said[said.index("\n... and updated with:") + 3 + len(expected)] == (
        "The following packages will be removed and not replaced: kestrun.trelis")


@pytest.mark.parametrize("offered,listed", [
    ({"kestrun": ["21.10.0", "21.1.0"]}, "21.10.0, 21.1.0"),
    ({}, "(none)"),
])
def test_missing_version_ends_with_status_1_and_changes_nothing(host, caplog, offered, listed):
    utils = host(listing=installed(("kestrun", "21.1.0")))
    Command = command_offering(offered)
    with pytest.raises(SystemExit) as info:
        run(Command, ["30.0", "--yes"])
    assert info.value.code == 1
    assert Command.LOOKOUT_VERSIONS.asked[-1] == (["kestrun"], False, None)
    assert records(caplog)[-1] == (
        "CRITICAL", "Provided version does not exist or is not available: 30.0\n"
        "Available versions: " + listed)
    assert utils.lines == [own(LISTING)]


def test_latest_without_any_version_stops_before_any_change(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0")))
    with pytest.raises(SystemExit) as info:
        run(command_offering({"kestrun": [""]}), ["--yes"])
    assert info.value.code == 1
    assert records(caplog)[-1][0] == "CRITICAL"
    assert "gave no versions" in records(caplog)[-1][1]
    assert utils.lines == [own(LISTING)]


@pytest.mark.parametrize("argv", [[], ["21.1"]])
def test_an_installed_package_that_could_not_be_looked_up_stops_the_run(host, argv):
    utils = host(listing=installed(("kestrun", "21.1.0"), ("lumora", "21.1.0"),
                                   ("tavrel", "21.1.0")))
    Command = command_offering({"kestrun": ["21.1.5"], "lumora": "failed", "tavrel": "failed",
                                "kestrun.trelis": "failed"})
    with pytest.raises(Exception) as info:
        run(Command, ["--yes", *argv])
    assert type(info.value) is Exception
    assert str(info.value) == ("The package index could not be asked about lumora, tavrel (the "
                               "query failed); nothing was changed")
    assert utils.lines == [own(LISTING)]


def test_declining_ends_with_status_0_after_both_tables(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0")), answer=False)
    Command = command_offering({"kestrun": ["21.10.0"]})
    with pytest.raises(SystemExit) as info:
        run(Command)
    assert info.value.code == 0
    assert records(caplog)[-1] == ("CRITICAL", "\nBye.")
    assert "\n... and updated with:" in messages(caplog)
    assert utils.lines == [own(LISTING), own(SHOW + "kestrun")]

    class Unasked(Command):
        ASK_CONFIRMATION = False

    run(Unasked)
    assert len(utils.questions) == 1 and len(utils.lines) == 5


@pytest.mark.parametrize("ask,shown_as", [(True, "WARNING"), (False, None)])
def test_quiet_runs_still_show_both_tables_before_the_question(host, caplog, ask, shown_as):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    host(listing=installed(("kestrun", "21.1.0")))
    run(command_offering({"kestrun": ["21.10.0"]}), [] if ask else ["--yes"])
    shown = [(level, message) for level, message in records(caplog)
             if "kestrun  " in message]
    expected = [("WARNING", "kestrun  21.1.0"), ("WARNING", "kestrun  latest (21.10.0)")]
    assert shown == (expected if shown_as else [])


@pytest.mark.parametrize("extra", ["a&b", "x; touch MARK", "$HOME"])
def test_illegal_extra_requirement_is_refused_before_the_question(host, extra):
    utils = host(listing=installed(("kestrun", "21.1.0")))
    with pytest.raises(ValueError, match="Illegal character"):
        run(command_offering({"kestrun": ["21.10.0"]}), extra_requirements=[extra])
    assert utils.lines == [own(LISTING)] and utils.questions == []


def test_one_update_at_a_time_per_environment(host, tmp_path, venv_dir):
    utils = host(listing=installed(("kestrun", "21.1.0")))
    Command = command_offering({"kestrun": ["21.10.0"]})
    for prefix, location in ((tmp_path, None), (venv_dir, venv_dir)):
        with open(os.path.join(prefix, ".kestrun-update.lock"), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with pytest.raises(Exception, match="An update is already running in this "
                                                "environment .*; nothing was changed"):
                run(Command, ["--yes"], location=location)
    assert utils.lines == []
    run(Command, ["--yes"])
    assert len(utils.lines) == 3


def test_files_the_installer_could_not_replace_are_refused_before_the_question(host,
                                                                             tmp_path):
    site = tmp_path / "site"
    (site / "kestrun_ro").mkdir(parents=True)
    files = ["kestrun_ro/__init__.py", "kestrun_ro-1.0.dist-info/RECORD", "gone/x.py"]
    utils = host(listing=installed(("kestrun.ro", "1.0"), ("kestrun", "1.0")),
                 show=shown(site, ("kestrun.ro", "1.0", files), ("kestrun", "1.0", None)))
    Command = command_offering({"kestrun": ["2.0"], "kestrun.ro": ["2.0"]},
                               KESTRUN_PACKAGES=["kestrun", "kestrun.ro"])
    with pytest.raises(Exception, match="RECORD of its files is lost") as info:
        run(Command)
    assert str(info.value).endswith(own(REWRITE + "'kestrun==1.0'"))
    utils.show = shown(site, ("kestrun.ro", "1.0", files))
    with unchangeable(site / "kestrun_ro"):
        with pytest.raises(Exception) as info:
            run(Command)
    assert str(info.value) == (f"The installer cannot change the files of kestrun.ro "
                               f"({site / 'kestrun_ro'}): the folder is not writable; nothing "
                               f"was changed")
    assert utils.questions == [] and not any(" install " in line for line in utils.lines)


def test_a_failed_install_is_one_line_and_shows_what_the_environment_holds(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0"), ("webport", "1.0")),
                 failing=["21.10.0"])
    Command = command_offering({"kestrun": ["21.10.0"]})
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(Exception) as info:
        run(Command, ["--yes"])
    assert str(info.value) == ("The installer failed: ERROR: install failed; every package is "
                               "at its old or its new version")
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert utils.lines[-2:] == [own(LISTING), own(SHOW + "kestrun webport")]
    assert not any(line.startswith(own(UNINSTALL)) for line in utils.lines)
    said = messages(caplog)
    assert "The installer said:\nCollecting x\nERROR: install failed\nmore noise\n" in said
    assert said[-5:] == ["\nThe environment now holds:", "Package  Version",
                         "-------  -------", "kestrun  21.1.0", "webport  1.0"]


def test_what_went_missing_is_put_back_from_the_index(host, caplog):
    utils = host(listing=installed(("kestrun", "21.1.0"), ("kestrun.trelis", "19.6")),
                 after=installed(("kestrun", "21.10.0")), failing=["'kestrun.trelis==21.10.0'"])

    def restored(line):
        if "--ignore-installed" in line:
            utils.after = utils.listing

    utils.on_install = restored
    Command = command_offering({"kestrun": ["21.10.0"],
                                "kestrun.trelis": ["21.10.0", "19.6"]})
    with pytest.raises(Exception, match="The installer failed: ERROR: install failed"):
        run(Command, ["--yes"])
    assert own(REWRITE + "'kestrun.trelis==19.6'") in utils.lines
    assert messages(caplog)[-1] == "kestrun.trelis  19.6"


def test_an_environment_that_cannot_be_made_whole_names_what_is_missing(host, venv_dir):
    utils = host(listing=installed(("kestrun.trelis", "19.6"), ("kestrun.mine", "0.1+local"),
                                   ("lumora", "1.0")),
                 after=installed(("lumora", "1.0")), failing=["=="])
    Command = command_offering({"kestrun.trelis": ["21.10.0", "19.6"], "lumora": ["2.0", "1.0"]},
                               KESTRUN_PACKAGES=["kestrun.trelis", "lumora"])
    utils.on_install = lambda line: setattr(utils, "show", shown("/site", ("lumora", "1.0", None)))
    with pytest.raises(Exception) as info:
        run(Command, ["--yes"], location=venv_dir, extra_requirements=["kestrun.mine>=1"])
    restore = own(REWRITE + quoted("kestrun.trelis==19.6", "lumora==1.0"), venv_dir)
    assert str(info.value) == (
        "The environment could not be made whole. Missing now: kestrun.trelis 19.6, "
        "kestrun.mine 0.1+local, lumora 1.0 (its RECORD is lost). Restore with: "
        f"{restore} No index holds kestrun.mine 0.1+local: it came from a local build; "
        "reinstall it from its source.")
    assert info.value.__cause__ is None
    assert utils.lines.count(wrapped(venv_dir, REWRITE + quoted("kestrun.trelis==19.6",
                                                                "lumora==1.0"))) == 1


@pytest.mark.parametrize("signame,ends_with", [("SIGINT", KeyboardInterrupt),
                                               ("SIGTERM", SystemExit)])
def test_an_interrupt_lets_the_running_step_finish_then_stops(host, caplog, signame,
                                                              ends_with):
    number = getattr(signal, signame)
    utils = host(listing=installed(("kestrun", "2.0"), ("lumora", "1.0"), ("webport", "1.0")),
                 on_install=lambda line: os.kill(os.getpid(), number))
    Command = command_offering({"kestrun": ["2.0"], "lumora": ["2.0"]},
                               KESTRUN_PACKAGES=["kestrun", "lumora"])
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    with pytest.raises(ends_with) as info:
        run(Command, ["--yes"])
    if ends_with is SystemExit:
        assert info.value.code == 143
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before
    assert [line for line in utils.lines if " install " in line or "uninstall" in line] == [
        own(INSTALL + quoted("kestrun==2.0", "lumora==2.0"))]
    assert utils.lines[-2:] == [own(LISTING), own(SHOW + "kestrun lumora webport")]
    said = messages(caplog)
    assert ("Interrupted: the running installer step is left to finish, then the update "
            "stops.") in said
    assert "\nThe environment now holds:" in said and "\nDone! Enjoy!" not in said


def test_hostile_names_and_directory_reach_the_installer_as_words(tmp_path, monkeypatch):
    names = ["kestrun.a b", "kestrun.it's", "kestrun.`touch MARK`", 'kestrun."q"']
    root, inside = fake_venv(tmp_path / "env 'x' `touch MARK` $(touch MARK)")
    inside.script(listing=installed(*[(name, "1.0") for name in names]),
                  versions={name: "Available versions: 2.0\n" for name in names})
    monkeypatch.setenv("PATH", StandIn(tmp_path / "outside").env()["PATH"])
    monkeypatch.chdir(tmp_path)

    class Command(VersionUpdateCommand):
        KESTRUN_PACKAGES = names
        OPTIONAL_PACKAGES = []

    run(Command, ["--yes"], location=str(root))
    calls = inside.calls()
    assert calls[0][:2] == ["pip3", "list"]
    assert sorted(c[3] for c in calls if c[1] == "index") == sorted(names)
    assert calls[-2] == ["pip3", "show", "--disable-pip-version-check", "-f"] + names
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
    run(command_offering({"kestrun": ["2.0"]}, EXTERNAL_PACKAGES=["kestrun", "bravik"]),
        ["--yes"])
    warnings = [m for level, m in records(caplog) if level == "WARNING"]
    mixture = ["Inconsistencies detected in this environment!",
               "Both bravik (internal) and kestrun (external) packages are present. "]
    assert (warnings[:2] == mixture) is warned
