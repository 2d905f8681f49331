"""The secret and validate command groups, alone and through the `kestrun` command."""
import pytest
from harness import dist_info, run_command, run_python

from kestrun.cli.base import CommandWithSubcommands
from kestrun.cli.commands import secret, validate

GROUPS = [
    (secret, "SecretCommand", " Command for working with secret strings. ", "secret",
     "utilities for working with secret strings."),
    (validate, "ValidateCommand", None, "validate",
     "utilities that help to validate input files"),
]


@pytest.mark.parametrize("module,class_name,doc,name,help_text", GROUPS)
def test_group_class(module, class_name, doc, name, help_text):
    cls = getattr(module, class_name)
    assert {k for k in vars(module) if not k.startswith("__")} == {
        "CommandWithSubcommands", class_name}
    assert module.CommandWithSubcommands is CommandWithSubcommands
    assert cls.__bases__ == (CommandWithSubcommands,)
    assert (cls.__module__, cls.__qualname__) == (module.__name__, class_name)
    assert [k for k in vars(cls) if not k.startswith("__")] == [
        "name", "help", "SUBCOMMANDS", "SUBCMDS_ENTRYPOINT"]
    assert (cls.__doc__, cls.name, cls.help) == (doc, name, help_text)
    assert cls.SUBCOMMANDS == [] and cls.SUBCMDS_ENTRYPOINT == module.__name__


def test_member_lists_are_distinct_and_not_the_base_list():
    lists = [secret.SecretCommand.SUBCOMMANDS, validate.ValidateCommand.SUBCOMMANDS,
             CommandWithSubcommands.SUBCOMMANDS]
    assert len({id(members) for members in lists}) == 3


@pytest.mark.parametrize("base, error", [
    ("Subcommand = object",
     "ImportError: cannot import name 'CommandWithSubcommands' from '..base'"),
    # Only a missing name is an import error: any other failure of the lookup is the importer's.
    ("def __getattr__(name):\n"
     "    raise (ValueError if name == 'CommandWithSubcommands' else AttributeError)(name)",
     "ValueError: CommandWithSubcommands"),
], ids=["missing", "lookup-fails"])
def test_base_that_cannot_be_imported_fails_the_import(base, error):
    result = run_python("import kestrun.cli.commands.secret", fakes={"kestrun.cli.base": base})
    assert result.stderr.rstrip().splitlines()[-1] == error, result.stderr


def test_class_is_made_by_the_metaclass_of_its_base():
    result = run_python("""
        from kestrun.cli.base import CommandWithSubcommands
        from kestrun.cli.commands.secret import SecretCommand
        print(type(SecretCommand).__name__, type(SecretCommand).made)
    """, fakes={"kestrun.cli.base": """
        class Meta(type):
            made = []
            def __new__(meta, name, bases, namespace):
                meta.made.append(name)
                return super().__new__(meta, name, bases, namespace)
        class CommandWithSubcommands(metaclass=Meta):
            pass
    """})
    assert result.stdout == "Meta ['CommandWithSubcommands', 'SecretCommand']\n", result.stderr


@pytest.mark.parametrize("group", ["secret", "validate"])
def test_group_without_members(group):
    bare = run_command("kestrun", group)
    assert bare.returncode == 1 and bare.stdout == ""
    assert bare.stderr.startswith(f"kestrun: no command is installed for '{group}'")
    assert "Traceback" not in bare.stderr
    shown = run_command("kestrun", group, "--help")
    assert shown.returncode == 0
    assert shown.stdout.startswith(f"Usage:\n  kestrun {group} <subcommand>")
    assert "No command is installed for this group." in shown.stdout


MEMBER = """
import logging
from kestrun.cli.base import Subcommand

class Reveal(Subcommand):
    name = "reveal"
    help = "show a secret string"
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("-X", "--xxx", nargs="?", metavar="FILE", help="a file")
    def run(self, args):
        logging.getLogger("secretplug").info("revealed %s", args.xxx)
"""


def test_registered_member_is_listed_and_runs(tmp_path):
    env = {"PYTHONPATH": str(dist_info(
        tmp_path, "secretplug",
        entry_points={"kestrun.cli.commands.secret": {"reveal": "secretplug:Reveal"}},
        modules={"secretplug.py": MEMBER}))}
    listing = run_command("kestrun", "secret", "--help", env=env)
    assert listing.returncode == 0, listing.stderr
    assert "\nsubcommands:\n    reveal              show a secret string\n" in listing.stdout
    assert run_command("kestrun", "secret", env=env).stdout == listing.stdout
    member_help = run_command("kestrun", "secret", "reveal", "--help", env=env)
    assert member_help.stdout.startswith("Usage:\n  kestrun secret reveal [-h] [-X [FILE]]\n")
    assert "  -X, --xxx [FILE]      a file\n" in member_help.stdout
    ran = run_command("kestrun", "secret", "reveal", "-X", "key.txt", env=env)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "revealed key.txt\n", "")
    assert "no command is installed" in run_command("kestrun", "validate", env=env).stderr
