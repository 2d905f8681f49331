"""Logging handlers that the toolkit's programs attach to the root logger."""
import logging
import os
import sys
from types import SimpleNamespace

__all__ = ["ScreenHandler", "divert_to_devnull", "managed_handlers"]


def divert_to_devnull(stream):
    """Point `stream`'s file descriptor at the null device.

    Once the reader of a pipe has gone, every later write and the interpreter's final
    flush would fail again; a tool whose output nobody reads just stops printing.
    """
    try:
        fd = stream.fileno()
    except (AttributeError, ValueError, OSError):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, fd)
    finally:
        os.close(devnull)


class ScreenHandler(logging.StreamHandler):
    """Errors and critical records on standard error, all others on standard output.

    Both streams are looked up when a record is written, so redirection is honoured. A
    closed output pipe (the reader has gone, as with `| head -1`) is no logging error: the
    record is dropped, the stream goes to the null device, and `output_lost` becomes true.
    """

    def __init__(self):
        super().__init__(sys.stdout)
        self.setFormatter(logging.Formatter("%(message)s"))
        self.output_lost = False

    def emit(self, record):
        # Called under the handler's lock, so the stream cannot change under another thread.
        self.stream = sys.stderr if record.levelno >= logging.ERROR else sys.stdout
        super().emit(record)

    def handleError(self, record):
        if isinstance(sys.exc_info()[1], BrokenPipeError):
            self.output_lost = True
            divert_to_devnull(self.stream)
            return
        super().handleError(record)


managed_handlers = SimpleNamespace(screen=ScreenHandler())
