"""The `version` command group."""
from ...base import CommandWithSubcommands


class VersionCommand(CommandWithSubcommands):
    name = "version"
    help = "check and update the versions of the installed Kestrun packages"
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = "kestrun.cli.commands.version"
