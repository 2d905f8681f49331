"""Process-wide runtime facts shared by the toolkit's programs."""
import os
import platform
import sys
from types import SimpleNamespace

__all__ = ["get_runtime_env"]

_runtime_env = None


class RuntimeEnv:
    """What a program knows about the process it runs in.

    `argv.raw` is the argument vector at start-up; `argv.custom` holds the arguments a
    program passes through to the job it runs.
    """

    def __init__(self):
        self.argv = SimpleNamespace(raw=list(sys.argv), custom=[])
        self.python = sys.executable
        self.prefix = sys.prefix
        self.machine = platform.machine()
        self.cwd = os.getcwd()


def get_runtime_env():
    """Return the process's runtime environment, created on first use."""
    global _runtime_env
    if _runtime_env is None:
        _runtime_env = RuntimeEnv()
    return _runtime_env
