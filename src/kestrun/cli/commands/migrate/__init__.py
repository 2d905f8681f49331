"""The `migrate` command group."""
from ...base import CommandWithSubcommands


class MigrateCommand(CommandWithSubcommands):
    name = "migrate"
    help = "find what test material must change for new Kestrun releases"
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = "kestrun.cli.commands.migrate"
