"""The `kestrun` command: discovery of groups and members, and failures kept local."""
import pytest

from harness import dist_info, run_command


def _plugin_dist(tmp_path, entry_points, modules):
    """The test plug-in distribution on PYTHONPATH; returns the environment for it."""
    return {"PYTHONPATH": str(dist_info(tmp_path, "kestrun-testplug", entry_points=entry_points,
                                        modules=modules))}


def test_help_lists_the_groups():
    result = run_command("kestrun", "--help")
    assert result.returncode == 0, result.stderr
    listed = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ")]
    assert {"version", "migrate", "secret", "validate"} <= set(listed)


@pytest.mark.parametrize("group,members", [("version", {"check", "update"}),
                                           ("migrate", {"abstract"})])
def test_group_lists_its_members(group, members):
    result = run_command("kestrun", group, "--help")
    assert result.returncode == 0, result.stderr
    listed = {line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ")}
    assert members <= listed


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
"""

ENTRY_POINTS = {
    "kestrun.cli.commands": {"tgroup": "kestrun_testplug:Group"},
    "kestrun_test.tgroup": {"hello": "kestrun_testplug:Hello",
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


@pytest.mark.parametrize("argv,status,stream,text", [
    (["nosuch"], 2, "stderr", "unknown command 'nosuch'"),
    (["tgroup", "nosuch"], 2, "stderr", "unknown subcommand 'tgroup nosuch'"),
    (["tgroup", "hello"], 2, "stderr", "the following arguments are required: who"),
    (["--bogus"], None, "stderr", "unknown option --bogus"),
])
def test_usage_errors(plugin_env, argv, status, stream, text):
    result = run_command("kestrun", *argv, env=plugin_env)
    assert result.returncode != 0 if status is None else result.returncode == status
    assert text in getattr(result, stream)


def test_failing_run_reports_error(tmp_path):
    env = _plugin_dist(tmp_path, {"kestrun.cli.commands": {"boom": "boomplug:Boom"}},
                       {"boomplug.py": """
        from kestrun.cli.base import Subcommand
        class Boom(Subcommand):
            name = "boom"
            def run(self, args):
                raise RuntimeError("it broke")
        """})
    result = run_command("kestrun", "boom", env=env)
    assert result.returncode == 1
    assert "kestrun: error: RuntimeError: it broke" in result.stderr
