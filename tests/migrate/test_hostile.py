"""The migrate abstract module handed what a hostile caller would hand it.

Each case runs in a child interpreter, so a crash fails that case alone; the child prints what
it got, and only a Python result or a Python exception may come back.
"""
import os
import textwrap

import pytest
from harness import run_python

# Freed memory is overwritten under the debug allocator, so a walk through a freed list
# crashes instead of reading stale items (a sanitizer run sets its own allocator).
ENV = {"PYTHONMALLOC": os.environ.get("PYTHONMALLOC", "debug")}

PRELUDE = """
import builtins, csv, io, os, queue, re, sys, tempfile
import kestrun.cli.commands.migrate.abstract as A
root = tempfile.mkdtemp()

# Every open() from now on gives a file whose readlines() is `lines` itself.
def serve_lines(lines):
    class File:
        def readlines(self): return lines
        def close(self): pass
    builtins.open = lambda *args, **kwargs: File()
"""

CASES = {
    # A platform's __hash__ empties the list of platforms being narrowed by the parent os.
    "package check: platforms emptied while narrowed": ("""
        os.makedirs(f"{root}/ardola/w1")
        open(f"{root}/ardola/w1/__init__.py", "w").write("declare_token(__name__)\\n")
        class P(str):
            def __hash__(self):
                platforms.clear()
                return 1
        platforms = [P("p")] + [str(i) * 5 for i in range(1000)]
        A.compute_tokens = lambda value: {"model": "m", "platform": platforms}
        cmd = A.MigrateAbstractCommand()
        cmd.token_paths[f"{root}/ardola"] = {"os": "ardola"}
        messages = queue.Queue()
        cmd.check_init(f"{root}/ardola/w1/__init__.py", messages)
        print(messages.get().replace(root, "ROOT").splitlines()[1:3])
    """, "[\"    declare_token(model='m')\", '    move ROOT/ardola/w1 to ROOT/ardola/p/m']\n"),

    # The pattern's own search empties the list of lines being searched, on either check's
    # pattern road.
    "package check: lines emptied while searched": ("""
        lines = ["x\\n"] * 1000
        serve_lines(lines)
        class Pattern:
            def search(self, line):
                lines.clear()
                return None
        A.PYTHON_ABSTRACT_MATCH = Pattern()
        messages = queue.Queue()
        A.MigrateAbstractCommand().check_init(f"{root}/__init__.py", messages)
        print(messages.qsize())
    """, "0\n"),
    "Python source check: lines emptied while searched": ("""
        lines = ["x\\n"] * 1000
        serve_lines(lines)
        class Pattern:
            def findall(self, line):
                lines.clear()
                return []
            def search(self, line):
                lines.clear()
        A.PYTHON_PLATFORM_MATCH = A.PYTHON_GAZREL_MATCH = Pattern()
        messages = queue.Queue()
        A.MigrateAbstractCommand().check_python(f"{root}/a.py", messages)
        print(messages.qsize())
    """, "0\n"),

    # Python code takes any sequence where the standard modules give lists or tuples.
    "read_tokens: a csv reader whose rows are tuples": ("""
        path = f"{root}/pid_tokens.csv"
        open(path, "w").write("pid,os,platform,model\\nP-1,ardo,traffo,m1\\n")
        class Csv:
            @staticmethod
            def reader(f): return (tuple(row) for row in csv.reader(f))
        A.csv, A.PID_TOKENS_FILE = Csv, path
        print(A.read_tokens(), A.TOKEN_HIERARCHY)
    """, "{'P-1': ['m1', 'traffo', 'ardo']} {'ardo': {'traffo': {'m1': ['P-1']}}}\n"),
    "run: an os whose walk yields lists": ("""
        import logging, types
        logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stdout)
        open(f"{root}/a.yaml", "w").write("devices: {}\\n")
        fake_os = types.SimpleNamespace(path=os.path,
                                        walk=lambda top: ([d, s, f] for d, s, f in os.walk(top)))
        A.os, A.read_tokens = fake_os, lambda: None
        cmd = A.MigrateAbstractCommand()
        cmd.run(cmd.parser.parse_args([root, "--yaml"]))
    """, "Discovering files...\nFound 1 YAML files\n"),

    # The message names the table and the row even when the path is no valid UTF-8.
    "read_tokens: a short row in a table under a non-UTF-8 path": ("""
        path = os.fsdecode(os.fsencode(root) + b"/pid_tokens\\xff.csv")
        open(path, "w").write("pid,os,platform,model\\nP-1,ardo\\n")
        A.PID_TOKENS_FILE = path
        try:
            A.read_tokens()
        except ValueError as error:
            print(type(error).__name__, str(error) == f"{path}: the row on line 2 has 2 "
                  "field(s); expected pid, os, platform, model")
    """, "ValueError True\n"),

    # path.count(sep) is taken as range() takes it: any int, and TypeError as range gives it.
    # A huge count runs until os.path.dirname (here a stand-in that gives up) stops it.
    "get_parent_tokens: separator counts that are no int, or a huge one": ("""
        class Path(str):
            def count(self, sep): return self.n
        real_dirname, calls = os.path.dirname, []
        def dirname(path):
            calls.append(path)
            if len(calls) > 3:
                raise LookupError("gave up")
            return real_dirname(path)
        os.path.dirname = dirname
        cmd = A.MigrateAbstractCommand()
        for n in (1.5, "2", 2**64, True, -5):
            path, calls[:] = Path("a/b/c"), []
            path.n = n
            try:
                print(repr(n), cmd.get_parent_tokens(path), len(calls))
            except LookupError as error:
                print(repr(n), error, len(calls))
            except TypeError as error:
                try:
                    range(n)
                except TypeError as expected:
                    print(repr(n), str(error) == str(expected))
    """, "1.5 True\n'2' True\n18446744073709551616 gave up 4\nTrue {} 1\n-5 {} 0\n"),

    "__init__ with a self that is no command": ("""
        for bad in (None, 1, object()):
            try:
                A.MigrateAbstractCommand.__init__(bad)
            except TypeError as error:
                print(str(error)[:21])  # what follows is worded anew in Python 3.13
    """, "super(type, obj): obj\n" * 3),
}


@pytest.mark.parametrize("code, expected", CASES.values(), ids=list(CASES))
def test_hostile_input_gives_a_python_result(code, expected, tmp_path):
    """`expected` is how the child's output begins."""
    result = run_python(PRELUDE + textwrap.dedent(code), env=ENV, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected), result.stdout


# A daemon thread inside a check while the main thread ends: Python stops such a thread when it
# takes the GIL back, and the stop must find no native frame to unwind (that crashed: SIGSEGV
# in check_yaml, "terminate called without an active exception" in check_python from 256 KB).
DAEMONS = """
import os, queue, sys, threading, time
import kestrun.cli.commands.migrate.abstract as A
path = sys.argv[1]
check = getattr(A.MigrateAbstractCommand(), sys.argv[2])
def work():
    while True:
        check(path, queue.Queue())
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(float(sys.argv[3]))
"""

SOURCES = {
    "check_yaml": ("bed.yaml", "devices:\n" + "".join(
        "  d%d: {os: ardo, platform: ap, model: m%d}\n" % (i, i) for i in range(8000))),
    "check_python": ("big.py", "x = 1  # padding\n" * 60000 + "platform = 'ap'\n"),
}


@pytest.mark.parametrize("check", SOURCES)
def test_daemon_threads_in_a_check_at_exit(check, tmp_path):
    name, text = SOURCES[check]
    (tmp_path / name).write_text(text)
    ends = []
    for run in range(20):
        # The main thread ends at varying points of the workers' native work.
        result = run_python(DAEMONS, args=(str(tmp_path / name), check, str(0.05 + 0.01 * run)),
                            env=ENV, cwd=tmp_path)
        ends.append(result.returncode)
    assert ends == [0] * 20, result.stderr
