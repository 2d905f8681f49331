"""kestrun.manifest.runtime in process: module attributes, constructor, parse_args."""
import argparse
import sys

import pytest

import kestrun.manifest.runtime as runtime
from kestrun.manifest.manifest import load
from kestrun.utils.parser import Kestrun_HelpFormatter
from kestrun.utils.utils import get_runtime_env
from harness import run_python


def test_module_attributes_in_order():
    names = [n for n in vars(runtime) if not n.startswith("__")]
    assert names == ["os", "sys", "logging", "pathlib", "argparse", "iter_entry_points", "log",
                     "sig_handlers", "get_runtime_env", "Kestrun_HelpFormatter", "load",
                     "MANIFEST_PLUGIN_ENTRYPOINT", "RUNTIME_TYPES", "logger", "ManifestRuntime",
                     "main", "manifest_runtime"]
    assert runtime.load is load
    assert runtime.MANIFEST_PLUGIN_ENTRYPOINT == "kestrun.manifest.runtimes"
    assert runtime.RUNTIME_TYPES == ["system", "virtualenv"]
    assert runtime.logger.name == "kestrun.manifest.runtime"
    assert type(runtime.manifest_runtime) is runtime.ManifestRuntime
    assert runtime.ManifestRuntime.__mro__[1:] == (object,)


def test_constructor_builds_the_parser():
    made = runtime.ManifestRuntime()
    assert vars(made).keys() == {"parser", "args", "env", "manifest_runtimes"}
    assert made.parser.add_help is False
    assert made.parser.formatter_class is Kestrun_HelpFormatter
    assert made.parser.description == runtime.ManifestRuntime.CLI_DESCRIPTION
    assert made.parser.epilog is None
    assert made.args == argparse.Namespace()
    assert made.env is get_runtime_env()
    assert made.manifest_runtimes == {}
    assert runtime.ManifestRuntime.CLI_DESCRIPTION == (
        "Kestrun script command line arguments.\n"
        "Non-recognized args will pass-through to the user job file.\n\n" + "-" * 80 + "\n")


def test_derived_description_and_given_parser():
    class Derived(runtime.ManifestRuntime):
        CLI_DESCRIPTION = "%(prog)s runs jobs"

    assert Derived().parser.description == Derived().parser.prog + " runs jobs"
    given = argparse.ArgumentParser(description="mine")
    assert Derived(given).parser is given and given.description == "mine"


@pytest.fixture
def parse(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "old"])
    monkeypatch.setattr(get_runtime_env().argv, "custom", [])

    def parse(args):
        namespace = runtime.ManifestRuntime().parse_args(args)
        return namespace, sys.argv, get_runtime_env().argv.custom
    return parse


@pytest.mark.parametrize("args, parsed, passthrough", [
    (["job.tem", "--profile", "dev", "-x", "1"], ("job.tem", "dev", False, False), ["-x", "1"]),
    (["job.tem", "extra"], ("job.tem", None, False, False), ["extra"]),
    (["--foo", "bar", "job.tem"], ("bar", None, False, False), ["--foo", "job.tem"]),
    (["job.tem", "--prof", "dev"], ("job.tem", "dev", False, False), []),
    (["job.tem", "-h", "--help"], ("job.tem", None, False, False), ["-h", "--help"]),
    (["job.tem", "--save-job-json", "out", "--follow"], ("job.tem", None, "out", True), []),
])
def test_parse_args(parse, args, parsed, passthrough):
    namespace, argv, custom = parse(args)
    assert (namespace.manifest_file, namespace.profile, namespace.path,
            namespace.follow_symlink) == parsed
    assert argv == ["prog"] + passthrough
    assert custom == passthrough


def test_parse_args_options_and_second_call():
    made = runtime.ManifestRuntime()
    made.parse_args(["job.tem"])
    group = made.parser._action_groups[-1]
    assert group.title == "Manifest Options"
    assert [(a.dest, a.help) for a in group._group_actions] == [
        ("manifest_file", "manifest filename"),
        ("profile", "execution profile"),
        ("path", "To save the shell script contents to json file in the given path"),
        ("follow_symlink", "Follow  the symlink for the job to execute in the target directory"),
    ]
    with pytest.raises(argparse.ArgumentError, match="--profile"):
        made.parse_args(["job.tem"])


def test_help_option_of_a_given_parser(parse, capsys):
    parser = argparse.ArgumentParser(prog="given", add_help=False)
    parser.add_argument("--help", action="store_true")
    with pytest.raises(SystemExit) as exit:
        runtime.ManifestRuntime(parser).parse_args(["job.tem", "--help"])
    assert exit.value.code == 0
    assert capsys.readouterr().out.startswith("usage: given")


def test_failure_while_the_module_loads_reaches_the_importer_unchanged():
    proc = run_python("""
        import sys
        import kestrun.utils.utils as utils
        def broken():
            raise RuntimeError("no runtime environment")
        utils.get_runtime_env = broken
        try:
            import kestrun.manifest.runtime
        except RuntimeError as error:
            print(repr(error), "kestrun.manifest.runtime" in sys.modules)
    """)
    assert proc.stdout.strip() == "RuntimeError('no runtime environment') False", proc.stderr
