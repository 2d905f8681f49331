"""The help formatter recursing without end: an action that is its own subaction. The native
recursion must end as the standard formatter's does, in RecursionError, whatever the recursion
limit and however small the thread's stack, never in a crash of the interpreter. Each case runs
in a child."""
import pytest

from harness import run_python

LOOP = """
import argparse, sys, threading
from kestrun.cli.formatter import CustomHelpFormatter
sys.setrecursionlimit({limit})

class Loop(argparse.Action):
    def _get_subactions(self):
        return [self]

def show_help():
    parser = argparse.ArgumentParser(formatter_class=CustomHelpFormatter)
    parser.add_argument("--loop", action=Loop, help="its own subaction")
    try:
        parser.format_help()
    except RecursionError:
        print("RecursionError")

if {stack_size}:
    threading.stack_size({stack_size})
    worker = threading.Thread(target=show_help)
    worker.start()
    worker.join()
else:
    show_help()
"""


@pytest.mark.parametrize("limit, stack_size", [
    (1000, 0), (10000, 0), (10**6, 0), (10**6, 256 * 1024),
], ids=["default-limit", "limit-10000", "limit-beyond-the-stack", "thread-with-256KiB"])
def test_self_recursive_subaction_raises_recursion_error(limit, stack_size):
    proc = run_python(LOOP.format(limit=limit, stack_size=stack_size))
    assert (proc.returncode, proc.stdout) == (0, "RecursionError\n"), proc.stderr[-2000:]
