"""Base classes of the `kestrun` command's commands and command groups."""
import argparse
from typing import ClassVar

from .formatter import CustomHelpFormatter

__all__ = ["CommandWithSubcommands", "Subcommand"]


class Subcommand:
    """A single command: its constructor supplies `parser`, the host calls `run(args)`."""

    name = None
    help = None
    description = None

    def __init__(self, prog=None, verbosity=0):
        self.verbosity = verbosity
        self.parser = argparse.ArgumentParser(
            prog=prog or f"kestrun {self.name or type(self).__name__}",
            description=self.description or self.help,
            formatter_class=CustomHelpFormatter,
        )

    def run(self, args):
        raise NotImplementedError(f"{type(self).__name__} has no run()")


class CommandWithSubcommands:
    """A command group: members are `SUBCOMMANDS` plus the entry points of `SUBCMDS_ENTRYPOINT`."""

    name = None
    help = None
    SUBCOMMANDS: ClassVar[list] = []
    SUBCMDS_ENTRYPOINT = None
