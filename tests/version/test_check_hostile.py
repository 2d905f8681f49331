"""Hostile callers of the version check command, each in a fresh interpreter: lists that
change while the command walks them, and the functions it makes while it runs."""
import json
import textwrap

from harness import run_python

PRELUDE = """
import json, logging
import kestrun.cli.commands.version.check as check
from kestrun.cli import utils

class Dist:
    # A distribution that empties `victim` (a list the command walks) when its name is read.
    victim = None

    def __init__(self, name, version):
        self._name, self.version = name, version

    @property
    def project_name(self):
        if Dist.victim is not None:
            Dist.victim.clear()
        return self._name

def pkgs():
    Dist.victim = [Dist("kestrun", "0.1.0"), Dist("kestrun.trelis", "0.2.0"), Dist("lumora", "0.1.0")]
    return Dist.victim

lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
check.logger.addHandler(Keep())
check.logger.setLevel(logging.INFO)
command = check.VersionCheckSubCommand(prog="kestrun version check")
"""


def run_hostile(code):
    result = run_python(PRELUDE + textwrap.dedent(code))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_caller_lists_that_shrink_while_walked():
    found = run_hostile("""
        out = {"filter": [d._name for d in command._filter_for_pkg(pkgs(), "k", "l")]}
        command._print_pkg_versions(pkgs())
        out["table"] = lines[2:]
        try:
            command._check_kestrun_version_bracket(pkgs())
        except Exception as error:
            out["bracket"] = str(error).split(" by ")[0]
        listings = {"--outdated": [{"name": "kestrun.trelis", "latest_version": "0.3.0"}],
                    "--uptodate": [{"name": "kestrun"}, {"name": "lumora"}]}
        utils.cmd = lambda line, **kw: json.dumps(listings[line.split()[2]])
        del lines[:]
        command._check_for_updates(pkgs())
        out["report"] = lines[3:6]
        print(json.dumps(out))
    """)
    assert found["filter"] == ["kestrun", "kestrun.trelis", "lumora"]
    assert found["table"] == ["kestrun         0.1.0", "kestrun.trelis  0.2.0",
                              "lumora          0.1.0"]
    assert found["bracket"] == "Fix version mismatches"
    assert found["report"] == ["kestrun         0.1.0", "kestrun.trelis  0.2.0    0.3.0",
                               "lumora          0.1.0"]


def test_a_table_that_a_log_handler_empties_is_logged_whole():
    found = run_hostile("""
        table = []
        def format_table(rows, headers):
            table[:] = ["line %d" % i for i in range(len(rows) + 2)]
            return table
        utils.format_table = format_table
        check.logger.addHandler(type("Empties", (logging.Handler,), {"emit": lambda s, r: table.clear()})())
        command._print_pkg_versions([Dist("kestrun", "0.1.0"), Dist("lumora", "0.1.0")])
        print(json.dumps(lines))
    """)
    assert found == ["line 0", "line 1", "line 2", "line 3"]


def test_the_sort_key_made_at_run_time_keeps_its_docstring():
    found = run_hostile("""
        import builtins
        seen = {}
        def sorted_(items, key):
            seen.update(name=key.__name__, doc=key.__doc__)
            return []
        builtins.sorted = sorted_
        command._get_installed_pkgs()
        print(json.dumps(seen))
    """)
    assert found == {"name": "distribution_name",
                     "doc": "The name a distribution's metadata gives, else its project_name."}
