"""The Python source check (check_python): suggestions, closing notices, bad input."""
import os
import queue
import re
import time

import pytest
from harness import run_python

import kestrun.cli.commands.migrate.abstract as abstract
from check_harness import file_check, message_lines
from migrate_tables import load_table  # noqa: F401  (fixture)

TABLE = """pid,os,platform,model
P-1,ardo,traffo,m1
P-2,ardo,sindo,m1
P-3,pelmo,quarrix,m2
"""
VARS = ("    Please ensure references to platform are being assigned/compared with correct "
        "variable values")
GAZREL = ("    os='gazrel', platform='ap' has been updated to os='ardola', platform='wox7k', "
          "model='w7155ap'")


@pytest.fixture
def check(load_table, tmp_path, caplog):
    load_table(TABLE)
    return file_check("check_python", tmp_path / "test_bed.py", caplog)


def suggestions(check, source):
    return message_lines(check, source, check.path)


@pytest.mark.parametrize("source, lines", [
    ("import os\n\ndef f(x):\n    return x\n", []),
    ("\n" * 6 + 'if dev.platform == "ap":\n',
     ["    line 7: ap -> wox7k", "      or platform -> model"]),
    ("connect(platform='traffo')\nplatform='quarrix'\nplatform=\"ardo\"\n", []),
    ("connect(platform='TRAFFO')\n", ["    line 1: TRAFFO -> traffo"]),
    ("platform = 'm1'\n", ["    line 1: m1 -> traffo or sindo", "      or platform -> model"]),
    ("platform == \"P-3\"\n", ["    line 1: P-3 -> quarrix", "      or platform -> pid"]),
    ("x = 1\nx = 2\nplatform=\"w7755_cl\"\n",
     ["    line 3: w7755_cl -> wox7k", "      or platform -> submodel"]),
    ("a\nb\nplatform = 'nope'\n", ['    line 3: Please ensure "nope" is a valid platform']),
    # Every quote at either end goes; a value may run past its own quotes.
    ("platform='\"nope\"'\nplatform = \"nope\n", [
        '    line 1: Please ensure "nope" is a valid platform',
        '    line 2: Please ensure "nope" is a valid platform']),
    # The search goes on after a match, never inside it.
    ("platform = \"set platform='ap'\"\n",
     ['    line 1: Please ensure "set platform=\'ap" is a valid platform']),
    ("f(platform='ap', other_platform=\"nope\")\n", [
        "    line 1: ap -> wox7k", "      or platform -> model",
        '    line 1: Please ensure "nope" is a valid platform']),
    ("platforms = 'nope'\nplatform != 'nope'\nplatform = 42\nplatform=True\n"
     "platform == False\n", []),
    ("platform = ''\n", ['    line 1: Please ensure "" is a valid platform']),
    ("platform = device_platform\nif dev.platform == other.platform:\n", [VARS]),
    ("if os == 'Gazrel':\n    pass\nos=\"gazrel\"\n", [GAZREL]),
    ("pos = 'gazrel'\n", [GAZREL]),
    ("os == 'GAZREL'\nos != 'gazrel'\nos = 'gazrel\n", []),
    ("os='gazrel'\nplatform = p\nplatform='nope'\nplatform = q\n",
     ['    line 3: Please ensure "nope" is a valid platform', VARS, GAZREL]),
    # Universal newlines: "\r\n" and a lone "\r" each end one line.
    ("a\r\nb\rplatform='ap'\r\n", ["    line 3: ap -> wox7k", "      or platform -> model"]),
    ("platform = '" + "x" * 2_000_000 + "'\n" + "y = 1 " * 500_000 + "platform='Sindo'\n", [
        '    line 1: Please ensure "' + "x" * 2_000_000 + '" is a valid platform',
        "    line 2: Sindo -> sindo"]),
])
def test_suggestions(check, source, lines):
    assert suggestions(check, source) == lines


@pytest.mark.parametrize("unit", ["azrel ", "platform "])
def test_long_inputs_take_time_in_proportion_to_their_size(tmp_path, unit):
    """A 4 MB line of candidates costs about what one without any does: no search runs on
    from each candidate to the end of the line."""
    command = abstract.MigrateAbstractCommand()

    def best_time(text):
        path = tmp_path / "long.py"
        path.write_text(text)
        times = []
        for _ in range(3):
            start = time.perf_counter()
            command.check_python(str(path), queue.Queue())
            times.append(time.perf_counter() - start)
        return min(times)

    size = 4_000_000
    assert best_time(unit * (size // len(unit))) < 100 * best_time("x" * size)


@pytest.mark.parametrize("source", [
    None,                                         # missing
    b"platform = 'nope'\n# caf\xe9\n",            # not UTF-8
    bytes(range(256)) * 4,                        # binary under a ".py" name
    "platform = '\ud800'\n".encode("utf-8", "surrogatepass"),
])
def test_unreadable_sources_are_logged_without_a_message(check, source):
    assert check(source) == ([], [check.path + ": Exception processing file"])


def test_a_directory_named_like_a_source(check, tmp_path):
    os.mkdir(check.path)
    assert check(None) == ([], [check.path + ": Exception processing file"])


def test_replaced_patterns_are_honoured(check, monkeypatch):
    monkeypatch.setattr(abstract, "PYTHON_PLATFORM_MATCH",
                        re.compile(r"kind\s*:\s*(?P<platform_name>'\w+'|\w+)"))
    monkeypatch.setattr(abstract, "PYTHON_GAZREL_MATCH", re.compile(r"retired"))
    assert suggestions(check, "kind: 'ap'\nplatform = 'nope'\nkind: var  # retired\n") == [
        "    line 1: ap -> wox7k", "      or platform -> model", VARS, GAZREL]


def test_a_replaced_classification_is_honoured(check, monkeypatch):
    monkeypatch.setattr(abstract, "compute_tokens", lambda value: {"unknown": value.upper()})
    assert suggestions(check, "platform = 'ap'\n") == [
        '    line 1: Please ensure "AP" is a valid platform']


def test_the_same_pattern_text_with_other_flags_is_honoured(check, monkeypatch):
    monkeypatch.setattr(abstract, "PYTHON_PLATFORM_MATCH",
                        re.compile(abstract.PYTHON_PLATFORM_MATCH.pattern, re.IGNORECASE))
    assert suggestions(check, "PLATFORM = 'nope'\n") == [
        '    line 1: Please ensure "nope" is a valid platform']


def test_other_default_encodings_decode_as_python_would(tmp_path):
    (tmp_path / "ascii.py").write_bytes(b"platform = 'nope'\n")
    (tmp_path / "utf8.py").write_bytes("platform = 'nope'  # caf\xe9\n".encode())
    result = run_python("""
        import logging, queue
        from kestrun.cli.commands.migrate import abstract
        logging.basicConfig(level=logging.ERROR, format="%(message)s")
        for name in ("ascii.py", "utf8.py"):
            messages = queue.Queue()
            abstract.MigrateAbstractCommand().check_python(name, messages)
            print(list(messages.queue))
    """, cwd=tmp_path, env={"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
    assert result.stdout.splitlines() == [
        "['ascii.py\\n    line 1: Please ensure \"nope\" is a valid platform\\n']", "[]"]
    assert "utf8.py: Exception processing file" in result.stderr
    assert "UnicodeDecodeError: 'ascii' codec" in result.stderr
