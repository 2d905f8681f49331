"""The update and lookout modules handed what a hostile caller would hand them, and stopped
at interpreter exit while their threads wait.

Each case runs in a child interpreter, so a crash fails that case alone; only a Python result
or a Python exception may come back.
"""
import os
import signal
import subprocess
import sys
import textwrap

import pytest
from harness import run_python

# Freed memory is overwritten under the debug allocator, so a walk through a freed list
# crashes instead of reading stale items (a sanitizer run sets its own allocator).
ENV = {"PYTHONMALLOC": os.environ.get("PYTHONMALLOC", "debug")}

PRELUDE = """
import sys, tempfile, types
from kestrun.cli import utils as host_utils
from kestrun.cli.commands.version import update
from kestrun.cli.commands.version.lookout import LookoutVersions

calls = []
def cmd(line, env=None):
    calls.append(line)
    return "[]" if " list " in line else ""
update.utils = types.SimpleNamespace(cmd=cmd, yes_or_no=lambda *a, **k: True,
                                     format_table=host_utils.format_table)
update.sys = types.SimpleNamespace(prefix=tempfile.mkdtemp(), exit=sys.exit)

def run(command, location=None):
    args = command.parser.parse_args(["--yes"])
    if location is not None:
        args.location = location
    command.run(args)

# A version dict whose items() is a list of its own, which `change` empties and refills.
def versions_changed_by(item_count=1000):
    items = [(f"p{i}", None) for i in range(item_count)]
    class Versions(dict):
        def items(self):
            return items
    def change():
        items.clear()
        items.extend((f"q{i}", None) for i in range(item_count))
    return Versions(), items, change
"""

CASES = {
    # A key's lookup empties the keys() list being walked; the caller's own list keeps its
    # order (the table sorts a copy).
    "update: _print_pkg_versions, keys emptied while walked": ("""
        keys = ["b", "a"] + [f"k{i}" for i in range(1000)]
        class Packages(dict):
            def keys(self):
                return keys
            def __getitem__(self, key):
                keys.clear()
                return {"version": "1"}
        update.logger.info = lambda line: None
        update.VersionUpdateCommand()._print_pkg_versions(Packages())
        print(keys)
    """, "[]\n"),
    "update: _print_pkg_versions, keys grown while walked": ("""
        keys = ["b", "a"]
        class Packages(dict):
            def keys(self):
                return keys
            def __getitem__(self, key):
                keys.extend(["z"] * 1000)
                return {"version": "1"}
        update.logger.info = lambda line: None
        update.VersionUpdateCommand()._print_pkg_versions(Packages())
        print(keys[:2], len(keys))
    """, "['b', 'a'] 2002\n"),

    # A version's __bool__ empties the items() list of the looked-up mapping, on the test of
    # the requested version, the table and the install items.
    "update: run, the looked-up mapping changed by a version's truth test": ("""
        found, items, change = versions_changed_by()
        class Version(str):
            def __bool__(self):
                change()
                return True
        items.insert(0, ("kestrun", Version("21.1.0")))
        class Lookout(LookoutVersions):
            @classmethod
            def get_latest_version(cls, packages, version=None, pre=False, venv=None):
                return found
        class Command(update.VersionUpdateCommand):
            LOOKOUT_VERSIONS = Lookout
        for version in ("21.1", "latest"):
            command = Command()
            args = command.parser.parse_args([version, "--yes"])
            command.run(args)
            print(calls[-1].split(" ", 1)[1])
            items[:] = [("kestrun", Version("21.1.0"))] + [(f"p{i}", None) for i in range(1000)]
    """, "install --disable-pip-version-check 'kestrun==21.1.0'\n" * 2),

    # The same through a derived provider's version dict: a version list's truth test, and
    # a version text's startswith, change the items() list being walked.
    "lookout: get_latest_version, the version dict changed while walked": ("""
        found, items, change = versions_changed_by()
        class Texts(list):
            def __bool__(self):
                change()
                return True
        class Text(str):
            def startswith(self, prefix):
                change()
                return str.startswith(self, prefix)
        class Lookout(LookoutVersions):
            @classmethod
            def get_all_available_versions(cls, packages, pre=False, venv=None):
                items[:] = [("a", Texts([Text("2.0"), Text("1.0")]))] + [
                    (f"p{i}", None) for i in range(1000)]
                return found
        print(Lookout.get_latest_version(["a"])["a"], len(Lookout.get_latest_version(["a"])))
        print(Lookout.get_latest_version(["a"], version="1")["a"])
    """, "2.0 1001\n1.0\n"),

    # Only AttributeError makes `location` the current environment; any other failure of
    # the lookup propagates before any installer runs.
    "update: run, a location lookup that is interrupted": ("""
        class Args:
            version, pre, yes = "latest", False, True
            @property
            def location(self):
                raise KeyboardInterrupt
        try:
            update.VersionUpdateCommand().run(Args())
        except KeyboardInterrupt:
            print("KeyboardInterrupt", calls)
    """, "KeyboardInterrupt []\n"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_caller(case):
    code, expected = CASES[case]
    result = run_python(PRELUDE + textwrap.dedent(code), env=ENV)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected


# Daemon threads that wait for their queries while the main thread ends: Python stops them
# when they take the GIL back, which must not unwind through the module's frames.
DAEMONS = """
import threading, time
from kestrun.cli.commands.version.lookout import LookoutVersions
class Slow(LookoutVersions):
    PYPI_CMD = "sleep 0.3; echo 'Available versions: 1.0, 0.9' # %s"
def work():
    Slow.get_latest_version(["a", "b", "c", "d"])
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep({main_sleep})
"""


@pytest.mark.parametrize("main_sleep", [0.29, 0.3])
def test_daemon_threads_in_queries_at_interpreter_exit(main_sleep):
    runs = [subprocess.Popen([sys.executable, "-c", DAEMONS.format(main_sleep=main_sleep)],
                             env=dict(os.environ, **ENV), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True) for _ in range(20)]
    statuses = [(child.wait(timeout=60), child.stderr.read()) for child in runs]
    signals = [(signal.Signals(-status).name, err) for status, err in statuses if status < 0]
    assert signals == []
    assert [status for status, _ in statuses] == [0] * 20
