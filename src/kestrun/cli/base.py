"""Base classes of the `kestrun` command's commands and command groups."""
import argparse

__all__ = ["Subcommand", "CommandWithSubcommands"]


class Subcommand:
    """A single command: its constructor supplies `parser`, the host calls `run(args)`."""

    name = None
    help = None
    description = None

    def __init__(self, prog=None, verbosity=0):
        self.verbosity = verbosity
        self.parser = argparse.ArgumentParser(
            prog=prog or "kestrun {}".format(self.name or type(self).__name__),
            description=self.description or self.help,
        )

    def run(self, args):
        raise NotImplementedError("{} has no run()".format(type(self).__name__))


class CommandWithSubcommands:
    """A command group: members are `SUBCOMMANDS` plus the entry points of `SUBCMDS_ENTRYPOINT`."""

    name = None
    help = None
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = None
