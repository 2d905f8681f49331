"""The runner's optional attributes read as Python's getattr(obj, name, default) reads them:
only AttributeError gives the default, any other failure of the lookup propagates. Each case
runs in a child interpreter and raises KeyboardInterrupt from the lookup, which a run must
never swallow."""
import textwrap

import pytest

from harness import run_python

PRELUDE = """
import sys
import kestrun.manifest.runtime as R

def hostile(name, base=object):
    # A class whose attribute `name` raises KeyboardInterrupt when it is read.
    def interrupt(self):
        raise KeyboardInterrupt(name)
    return type("Hostile", (base,), {name: property(interrupt)})
"""

CASES = {
    # parse_args asks the parsed namespace for `help`.
    "help": """
        class Namespace(hostile("help")):
            manifest_file = "job.tem"
        class Parser:
            def add_argument_group(self, title):
                return self
            def add_argument(self, *args, **kwargs):
                pass
            def parse_known_args(self, *args, **kwargs):
                return Namespace(), []
        R.ManifestRuntime(Parser()).parse_args([])
    """,
    # The console entry point asks the screen handler whether it met a closed pipe.
    "output_lost": """
        screen = R.log.managed_handlers.screen
        del screen.output_lost
        screen.__class__ = hostile("output_lost", type(screen))
        R.manifest_runtime.main = lambda: 0
        R.main()
    """,
    # A failed run names the manifest that the parsed arguments hold.
    "manifest_file": """
        def fails():
            raise RuntimeError("run failed")
        R.manifest_runtime.main = fails
        R.manifest_runtime.args = hostile("manifest_file")()
        R.main()
    """,
}


@pytest.mark.parametrize("name", CASES)
def test_lookup_failure_other_than_attribute_error_propagates(name):
    proc = run_python(PRELUDE + textwrap.dedent(CASES[name]))
    assert proc.stderr.rstrip().splitlines()[-1:] == ["KeyboardInterrupt: " + name], proc.stderr
