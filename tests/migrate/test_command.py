"""The migrate abstract command: options, discovery, the worker bound and the output order."""
import hashlib
import logging
import os
import threading
import time

import pytest
from harness import run_command

import kestrun.cli.commands.migrate.abstract as abstract
from migrate_tables import companion_table, load_table  # noqa: F401  (fixtures)

DECLARE = "declare_token(__name__)\n"
CLOSING = (
    "The upcoming changes in abstraction organization will align the tokens values\n"
    "of OS, platform, and model for devices. The file\n"
    "{}\n"
    "defines the known values. The above suggestions are using this file to provide\n"
    "the most likely changes required. Please compare any unknown values with the\n"
    "values in the file, and contribute any missing values to ensure the organization\n"
    "of the Kestrun libraries remains in sync.\n")


class Recording(abstract.MigrateAbstractCommand):
    """The command with stand-in YAML and Python checks that note what they were given."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.lock = threading.Lock()
        self.running = self.most_running = 0

    def _note(self, kind, path, msg_queue):
        with self.lock:
            self.running += 1
            self.most_running = max(self.most_running, self.running)
        time.sleep(0.01)
        with self.lock:
            self.running -= 1
        if "raise" in path:
            raise RuntimeError("broken " + path)
        msg_queue.put(kind + " " + path)

    check_yaml = abstract.except_log(lambda self, p, q: self._note("yaml", p, q))
    check_python = abstract.except_log(lambda self, p, q: self._note("python", p, q))


def scan(command, argv, caplog):
    caplog.clear()
    caplog.set_level(logging.INFO, logger=abstract.logger.name)
    command.run(command.parser.parse_args(argv))
    return [(r.levelname, r.getMessage()) for r in caplog.records]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


@pytest.fixture
def repo(tmp_path, monkeypatch, companion_table):
    monkeypatch.chdir(tmp_path)
    write("repo", {"__INIT__.PY": "", "a.YAML": "", "b.Yml": "", "c.yaml.py": "",
                   "d.py.yaml": "", "e.txt": "", ".hidden/f.py": "", "ardo/__init__.py": DECLARE,
                   "ardo/TRF-4410-24P/__init__.py": DECLARE})
    os.symlink("e.txt", "repo/link.py")
    os.symlink("missing", "repo/broken.yaml")
    os.symlink("ardo", "repo/dirlink")
    os.symlink("loop", "repo/loop")
    return "repo"


def examined(records, kind):
    return sorted(m.split(" ", 1)[1] for level, m in records
                  if level == "WARNING" and m.startswith(kind + " "))


def test_discovery_sorts_by_lower_cased_name(repo, caplog):
    records = scan(Recording(), [repo], caplog)
    assert records[:4] == [("INFO", "Discovering files..."), ("INFO", "Found 3 __init__.py files"),
                           ("INFO", "Found 3 Python files"), ("INFO", "Found 3 YAML files")]
    assert examined(records, "yaml") == ["repo/a.YAML", "repo/b.Yml", "repo/d.py.yaml"]
    assert examined(records, "python") == ["repo/.hidden/f.py", "repo/c.yaml.py", "repo/link.py"]
    package_headers = [m.split("\n")[0] for level, m in records
                       if level == "WARNING" and m.endswith("\n")]
    assert package_headers == ["repo/ardo/__init__.py:", "repo/ardo/TRF-4410-24P/__init__.py:"]


@pytest.mark.parametrize("switches, found, kinds", [
    (["--yaml"], ["YAML"], {"yaml"}),
    (["--init", "--python"], ["__init__.py", "Python"], {"init", "python"}),
    (["--python", "--yaml", "--init"], ["__init__.py", "Python", "YAML"],
     {"init", "python", "yaml"}),
])
def test_switches_select_kinds(repo, caplog, switches, found, kinds):
    records = scan(Recording(), switches + [repo], caplog)
    assert [m.split(" ")[2] for _, m in records if m.startswith("Found ")] == found
    assert bool(examined(records, "yaml")) == ("yaml" in kinds)
    assert bool(examined(records, "python")) == ("python" in kinds)
    assert any(m.startswith("repo/ardo/__init__.py:") for _, m in records) == ("init" in kinds)
    assert records[-1][1].startswith("The upcoming changes in abstraction organization")


def test_default_start_path_and_missing_start_path(repo, caplog, monkeypatch):
    monkeypatch.chdir(repo)
    records = scan(Recording(), [], caplog)
    paths = [m.split(" ", 1)[1] for level, m in records if level == "WARNING" and " " in m[:7]]
    assert paths and all(p.startswith("./") for p in paths)

    records = scan(Recording(), ["no/such/dir"], caplog)
    assert [m for _, m in records[1:4]] == ["Found 0 __init__.py files", "Found 0 Python files",
                                            "Found 0 YAML files"]
    assert [level for level, _ in records] == ["INFO"] * 5


def test_output_order(tmp_path, monkeypatch, companion_table, caplog):
    monkeypatch.chdir(tmp_path)
    write("r", {"ardo/__init__.py": DECLARE, "x1.py": "", "raise.py": "", "y1.yaml": "",
                "ardola/__init__.py": DECLARE, "ardola/sub/raise.yaml": ""})
    records = scan(Recording(), ["--threads", "1", "r"], caplog)
    levels = [level for level, _ in records]
    first_warning = levels.index("WARNING")
    assert levels[first_warning - 2:first_warning] == ["ERROR", "ERROR"]
    assert {m for level, m in records if level == "ERROR"} == {
        "r/raise.py: Exception processing file", "r/ardola/sub/raise.yaml: Exception processing file"}
    warnings = [m.split(None, 1)[0] for level, m in records if level == "WARNING"]
    assert warnings[:2] in (["r/ardo/__init__.py:", "r/ardola/__init__.py:"],
                            ["r/ardola/__init__.py:", "r/ardo/__init__.py:"])
    assert warnings[2:] == ["yaml", "python"]
    assert records[-1] == ("INFO", CLOSING.format(abstract.CSV_URL))


def test_one_worker_at_a_time(tmp_path, monkeypatch, companion_table, caplog):
    monkeypatch.chdir(tmp_path)
    write("r", {"a/{}.py".format(n): "" for n in range(3)})
    write("r", {"b/{}.yaml".format(n): "" for n in range(2)})
    command = Recording()
    start = time.monotonic()
    records = scan(command, ["--threads", "1", "r"], caplog)
    assert time.monotonic() - start >= 0.4  # four starts waited for the one before
    assert command.most_running == 1 and command.max_threads == 1
    # One worker at a time: each kind's messages come in the order the walk found the files.
    walked = {d: names for d, _, names in os.walk("r")}
    assert [m for level, m in records if level == "WARNING"] == (
        ["yaml r/b/" + n for n in walked["r/b"]] + ["python r/a/" + n for n in walked["r/a"]])
    # The command object keeps its threads and token paths from one run to the next.
    assert len(command.threads) == 1
    command.token_paths["kept"] = {"os": "x"}
    scan(command, ["--threads", "5", "r"], caplog)
    assert command.max_threads == 5 and command.token_paths["kept"] == {"os": "x"}


@pytest.mark.parametrize("value, error", [("0", "must be at least 1, not 0"),
                                          ("-3", "must be at least 1, not -3"),
                                          ("many", "invalid int value: 'many'")])
def test_threads_below_one_is_a_usage_error(value, error, capsys):
    command = abstract.MigrateAbstractCommand()
    with pytest.raises(SystemExit) as stop:
        command.parser.parse_args(["--threads", value])
    assert stop.value.code == 2
    assert "argument --threads: " + error in capsys.readouterr().err
    threads_type = next(a.type for a in command.parser._actions if a.dest == "threads")
    assert (threads_type.__name__, threads_type.__doc__) == ("int", None)


def test_options_and_defaults(monkeypatch):
    monkeypatch.setattr(abstract, "MAX_THREADS", 7)
    command = abstract.MigrateAbstractCommand(prog="kestrun migrate abstract")
    args = command.parser.parse_args([])
    assert vars(args) == {"path": ".", "init": False, "python": False, "yaml": False,
                          "threads": 7}
    assert "(default 7)" in command.parser.format_help()
    assert (command.token_paths, command.threads) == ({}, [])


def test_except_log(caplog):
    caplog.set_level(logging.ERROR, logger=abstract.logger.name)

    def check(self, path, queue, error=None):
        if error:
            raise error
        return "done"

    inner = abstract.except_log(check)
    assert inner.__doc__ is None  # the wrapper copies nothing of `check`, and has no text of its own
    assert inner(None, "p", None) == "done"
    assert inner(None, "p", None, KeyError("k")) is None
    assert [(r.getMessage(), r.exc_info[0]) for r in caplog.records] == [
        ("p: Exception processing file", KeyError)]
    with pytest.raises(KeyboardInterrupt):
        inner(None, "p", None, KeyboardInterrupt())
    with pytest.raises(TypeError):
        inner(None, "p", queue=None)


def test_module_attributes_in_order():
    names = [n for n in vars(abstract) if not n.startswith("_")]
    assert names == [
        "os", "re", "yaml", "time", "queue", "logging", "threading", "csv", "Loader", "Subcommand",
        "tavrel", "PID_TOKENS_FILE", "TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS",
        "PLATFORM_TOKENS", "logger", "CSV_URL", "TOKEN_ORDER", "KNOWN_OS", "KNOWN_PLATFORMS",
        "MAX_THREADS", "PYTHON_PLATFORM_MATCH", "PYTHON_GAZREL_MATCH", "PYTHON_ABSTRACT_MATCH",
        "read_tokens", "compute_tokens", "except_log", "MigrateAbstractCommand"]
    assert abstract.CSV_URL.startswith("https://")
    assert abstract.CSV_URL.endswith(
        "/Velmoria/tavrel.plugins/blob/master/src/tavrel/plugins/pid_tokens.csv")
    assert abstract.logger.name == "kestrun.cli.commands.migrate.abstract"


# ---- Bad input: the scan goes on, and nothing under the start path changes ------------------

def tree_digest(root):
    digest = hashlib.sha256()
    for top, dirs, files in sorted(os.walk(root)):
        for name in sorted(dirs + files):
            path = os.path.join(top, name)
            info = os.lstat(path)
            digest.update("{} {} {} {}\n".format(path, info.st_mode, info.st_size,
                                                 info.st_mtime_ns).encode())
            if os.path.isfile(path) and not os.path.islink(path) and os.access(path, os.R_OK):
                with open(path, "rb") as f:
                    digest.update(f.read())
    return digest.hexdigest()


def test_bad_input_never_stops_the_scan_nor_changes_a_file(tmp_path, monkeypatch,
                                                            companion_table, caplog):
    monkeypatch.chdir(tmp_path)
    write("r", {"ardo/__init__.py": DECLARE, "notmap.yaml": "- a\n- b\n",
                "nulls.yaml": "groups:\ndevices:\n", "long.py": "x = 1  # " + "y" * 2_000_000 +
                "\nif dev.platform == 'ap': pass\n", "ardo/bad/__init__.py": ""})
    for name, data in {"binary.py": b"\x00\xff\x89PNG\r\n\x1a\n" * 100,
                       "latin.py": b"platform = 'caf\xe9'\n", "bad.yaml": b"\xff\xfe: [",
                       "ardo/bad/__init__.py": b"declare_token(__name__)\xff\n"}.items():
        with open(os.path.join("r", name), "wb") as f:
            f.write(data)
    os.symlink("loop", "r/loop.py")
    os.symlink("..", "r/ardo/up")
    os.chmod("r/notmap.yaml", 0)
    before = tree_digest("r")
    records = scan(abstract.MigrateAbstractCommand(), ["r"], caplog)
    assert tree_digest("r") == before
    assert ("WARNING", "r/ardo/__init__.py:\n    declare_token(os='ardo')\n") in records
    assert ("ERROR", "r/ardo/bad/__init__.py: Exception processing file") in records
    assert records[-1][1].startswith("The upcoming changes")


def test_the_kestrun_command_runs_the_scan(tmp_path):
    write(str(tmp_path), {"ardo/__init__.py": DECLARE})
    result = run_command("kestrun", "migrate", "abstract", "--init", tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Found 1 __init__.py files" in result.stdout
    assert "{}/ardo/__init__.py:\n    declare_token(os='ardo')\n".format(tmp_path) in result.stdout
