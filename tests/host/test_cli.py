"""The `kestrun` command: discovery of groups and members, failures kept local, exit statuses,
the split of records between the two streams and a closed output pipe."""
import os
import subprocess

import pytest
from harness import BIN, REPO, dist_info, run_command


def _plugin_dist(tmp_path, entry_points, modules):
    """The test plug-in distribution on PYTHONPATH; returns the environment for it."""
    return {"PYTHONPATH": str(dist_info(tmp_path, "kestrun-testplug", entry_points=entry_points,
                                        modules=modules))}


def test_help_lists_the_groups_and_bare_kestrun_shows_it():
    result = run_command("kestrun", "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Usage:\n  kestrun [-v | -q] [-h] <command>")
    listed = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ")]
    assert {"version", "migrate", "secret", "validate"} <= set(listed)
    assert "unavailable" not in result.stdout
    bare = run_command("kestrun")
    assert (bare.returncode, bare.stdout, bare.stderr) == (0, result.stdout, "")


@pytest.mark.parametrize("group,members", [("version", {"check", "update"}),
                                           ("migrate", {"abstract"})])
def test_group_lists_its_members(group, members):
    result = run_command("kestrun", group, "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"Usage:\n  kestrun {group} <subcommand> [options]\n")
    listed = {line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ")}
    assert members <= listed


def test_member_help_in_the_toolkit_layout():
    result = run_command("kestrun", "migrate", "abstract", "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Usage:\n  kestrun migrate abstract [-h]")
    assert "\n  --threads THREADS     " in result.stdout


PLUGIN = """
from kestrun.cli.base import CommandWithSubcommands, Subcommand
import logging

class Group(CommandWithSubcommands):
    name = "tgroup"
    help = "a test group"
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = "kestrun_test.tgroup"

class Hello(Subcommand):
    name = "hello"
    help = "say hello"
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("who")
    def run(self, args):
        logging.getLogger("kestrun_test").info("hello %s (verbosity %s)", args.who, self.verbosity)
        logging.getLogger("kestrun_test").debug("debug line")

class Levels(Subcommand):
    name = "levels"
    def run(self, args):
        log = logging.getLogger("kestrun_test")
        for level in ("debug", "info", "warning", "error", "critical"):
            getattr(log, level)(level)

class Boom(Subcommand):
    name = "boom"
    def run(self, args):
        raise RuntimeError("it broke")
"""

ENTRY_POINTS = {
    "kestrun.cli.commands": {"tgroup": "kestrun_testplug:Group"},
    "kestrun_test.tgroup": {"hello": "kestrun_testplug:Hello",
                            "levels": "kestrun_testplug:Levels",
                            "boom": "kestrun_testplug:Boom",
                            "broken": "kestrun_testplug_missing:Nothing"},
}


@pytest.fixture
def plugin_env(tmp_path):
    return _plugin_dist(tmp_path, ENTRY_POINTS, {"kestrun_testplug.py": PLUGIN})


def test_member_runs_with_verbosity(plugin_env):
    result = run_command("kestrun", "tgroup", "hello", "you", env=plugin_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["hello you (verbosity 0)"]
    verbose = run_command("kestrun", "-v", "tgroup", "hello", "you", env=plugin_env)
    assert verbose.stdout.splitlines() == ["hello you (verbosity 1)", "debug line"]
    quiet = run_command("kestrun", "-q", "tgroup", "hello", "you", env=plugin_env)
    assert quiet.returncode == 0 and quiet.stdout == ""


def test_broken_member_is_reported_and_breaks_nothing_else(plugin_env):
    listing = run_command("kestrun", "tgroup", "--help", env=plugin_env)
    assert listing.returncode == 0
    assert "broken" in listing.stdout and "unavailable: ModuleNotFoundError" in listing.stdout
    broken = run_command("kestrun", "tgroup", "broken", env=plugin_env)
    assert broken.returncode == 1
    assert "subcommand" not in broken.stdout
    assert "'broken' is unavailable: ModuleNotFoundError" in broken.stderr
    assert run_command("kestrun", "--help", env=plugin_env).returncode == 0
    assert run_command("kestrun", "tgroup", "hello", "x", env=plugin_env).returncode == 0


@pytest.mark.parametrize("options,out,err", [
    ([], ["info", "warning"], ["error", "critical"]),
    (["-v"], ["debug", "info", "warning"], ["error", "critical"]),
    (["-q"], ["warning"], ["error", "critical"]),
])
def test_errors_go_to_stderr_and_the_rest_to_stdout(plugin_env, options, out, err):
    result = run_command("kestrun", *options, "tgroup", "levels", env=plugin_env)
    assert result.returncode == 0, result.stderr
    assert (result.stdout.splitlines(), result.stderr.splitlines()) == (out, err)


def test_group_without_member_shows_its_help(plugin_env):
    bare = run_command("kestrun", "tgroup", env=plugin_env)
    assert bare.returncode == 0 and bare.stderr == ""
    assert bare.stdout == run_command("kestrun", "tgroup", "--help", env=plugin_env).stdout
    assert bare.stdout.startswith("Usage:\n  kestrun tgroup <subcommand> [options]\n")
    assert "    hello               say hello\n" in bare.stdout


USAGE_ERRORS = [
    (["nosuch"], "kestrun: error: unknown command 'nosuch'"),
    (["tgroup", "nosuch"], "kestrun tgroup: error: unknown subcommand 'nosuch'"),
    (["tgroup", "hello"], "error: the following arguments are required: who"),
    (["tgroup", "hello", "a", "b"], "error: unrecognized arguments: b"),
    (["--bogus"], "kestrun: error: unrecognized arguments: --bogus"),
    (["--version"], "kestrun: error: unrecognized arguments: --version"),
    (["-v", "-q", "tgroup", "hello", "x"], "argument -q/--quiet: not allowed with argument -v"),
    (["-qv", "tgroup", "hello", "x"], "argument -v/--verbose: not allowed with argument -q"),
]


@pytest.mark.parametrize("argv,text", USAGE_ERRORS)
def test_usage_errors_are_status_2_on_stderr(plugin_env, argv, text):
    result = run_command("kestrun", *argv, env=plugin_env)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("Usage:\n  kestrun")
    assert text in result.stderr.splitlines()[-1]


@pytest.mark.parametrize("options", [[], ["-v"]])
def test_failing_run_is_one_error_line_and_a_traceback_only_when_verbose(plugin_env, options):
    result = run_command("kestrun", *options, "tgroup", "boom", env=plugin_env)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "kestrun: error: RuntimeError: it broke"
    assert ("Traceback (most recent call last):" in result.stderr) == bool(options)
    assert result.stdout == ""


def test_running_a_command_loads_no_other_command(tmp_path):
    marker = tmp_path / "loaded"
    env = _plugin_dist(tmp_path / "site", {
        "kestrun.cli.commands": {"tgroup": "kestrun_testplug:Group", "other": "otherplug:Other"},
        "kestrun_test.tgroup": {"hello": "kestrun_testplug:Hello",
                                "sibling": "otherplug:Other"},
    }, {"kestrun_testplug.py": PLUGIN,
        "otherplug.py": f"open({str(marker)!r}, 'w').close()\nOther = None\n"})
    result = run_command("kestrun", "tgroup", "hello", "x", env=env)
    assert result.returncode == 0, result.stderr
    assert not marker.exists()
    assert run_command("kestrun", "--help", env=env).returncode == 0
    assert marker.exists()


def _with_closed_stdout(*argv, env=None):
    """Run `kestrun` with a standard output whose reader has already gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run([str(BIN / "kestrun"), *argv], check=False, stdout=write_end,
                              stderr=subprocess.PIPE, text=True, timeout=120,
                              env=dict(os.environ, **(env or {})))
    finally:
        os.close(write_end)


@pytest.mark.parametrize("unbuffered", ["1", ""])
@pytest.mark.parametrize("argv,stderr", [
    (["--help"], ""),
    (["tgroup", "--help"], ""),
    (["tgroup", "levels"], "error\ncritical\n"),
    (["migrate", "abstract", str(REPO / "examples" / "testrepo")], ""),
])
def test_closed_output_pipe_ends_quietly(plugin_env, argv, stderr, unbuffered):
    result = _with_closed_stdout(*argv, env=dict(plugin_env, PYTHONUNBUFFERED=unbuffered))
    assert (result.returncode, result.stderr) == (141, stderr)
