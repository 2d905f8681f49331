"""Argument-parser helpers of the toolkit."""
import argparse

__all__ = ["Kestrun_HelpFormatter"]


class Kestrun_HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Keeps descriptions as written (line breaks, rules) and widens the option column."""

    def __init__(self, prog, indent_increment=2, max_help_position=32, width=None):
        super().__init__(prog, indent_increment, max_help_position, width)
