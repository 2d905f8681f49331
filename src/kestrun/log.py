"""Logging handlers that the toolkit's programs attach to the root logger."""
import logging
import sys
from types import SimpleNamespace

__all__ = ["managed_handlers", "ScreenHandler"]


class ScreenHandler(logging.StreamHandler):
    """Writes records to standard output, resolved at emit time so redirection is honoured."""

    def __init__(self):
        super().__init__(sys.stdout)
        self.setFormatter(logging.Formatter("%(message)s"))

    def emit(self, record):
        self.stream = sys.stdout
        super().emit(record)


managed_handlers = SimpleNamespace(screen=ScreenHandler())
