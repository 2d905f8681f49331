"""The package declaration check (check_init) and get_parent_tokens."""
import logging
import os
import queue
import re

import pytest
from check_harness import BLANK_SAMPLES
from harness import run_python
from hypothesis import HealthCheck, given, settings, strategies as st

import kestrun.cli.commands.migrate.abstract as abstract
from migrate_tables import companion_table, load_table  # noqa: F401  (fixtures)

DECLARE = "from lumora.abstract import declare_token\ndeclare_token(__name__)\n"
NEW = "    from lumora.abstract import declare token\n"


@pytest.fixture
def scan(companion_table, tmp_path, monkeypatch):
    """scan(tree) writes {dir: __init__.py text} under ./repo and checks them top-down."""
    monkeypatch.chdir(tmp_path)

    def run(tree, command=None):
        command = command or abstract.MigrateAbstractCommand()
        paths = []
        for rel, text in tree.items():
            path = os.path.join("repo", rel, "__init__.py")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb" if isinstance(text, bytes) else "w") as f:
                f.write(text)
            paths.append(path)
        messages = queue.Queue()
        for path in sorted(paths, key=lambda p: (p.count(os.sep), p)):
            assert command.check_init(path, messages) is None
        found = []
        while not messages.empty():
            found.append(messages.get())
        return found, command

    return run


def test_pid_directly_inside_an_os_directory_moves_under_platform_and_model(scan):
    messages, command = scan({"ardo": DECLARE, "ardo/TRF-4410-24P": DECLARE})
    assert messages == [
        "repo/ardo/__init__.py:\n    declare_token(os='ardo')\n",
        "repo/ardo/TRF-4410-24P/__init__.py:\n"
        "    declare_token(pid='TRF-4410-24P')\n"
        "    move repo/ardo/TRF-4410-24P to repo/ardo/traffo/trf4410/TRF-4410-24P\n"
        "repo/ardo/traffo/trf4410/__init__.py:\n" + NEW +
        "    declare_token(model='trf4410')\n"
        "repo/ardo/traffo/__init__.py:\n" + NEW +
        "    declare_token(platform='traffo')\n",
    ]
    assert command.token_paths["repo/ardo/TRF-4410-24P"]["pid"] == "TRF-4410-24P"


def test_a_tree_in_the_new_order_needs_one_line_each(scan):
    messages, _ = scan({"ardo": DECLARE, "ardo/traffo": DECLARE, "ardo/traffo/trf4410": DECLARE,
                        "ardo/traffo/trf4410/TRF-4410-24P": DECLARE})
    assert [m.split("\n")[1] for m in messages] == [
        "    declare_token(os='ardo')", "    declare_token(platform='traffo')",
        "    declare_token(model='trf4410')", "    declare_token(pid='TRF-4410-24P')"]
    assert all(m.count("\n") == 2 for m in messages)


def test_pid_inside_a_platform_directory_moves_under_its_model(scan):
    messages, _ = scan({"ardo": DECLARE, "ardo/traffo": DECLARE,
                        "ardo/traffo/TRF-4410-24P": DECLARE})
    assert messages[-1] == (
        "repo/ardo/traffo/TRF-4410-24P/__init__.py:\n"
        "    declare_token(pid='TRF-4410-24P')\n"
        "    move repo/ardo/traffo/TRF-4410-24P to repo/ardo/traffo/trf4410/TRF-4410-24P\n"
        "repo/ardo/traffo/trf4410/__init__.py:\n" + NEW + "    declare_token(model='trf4410')\n")


def test_controller_name_at_platform_depth_and_what_lies_below(scan):
    messages, command = scan({"ardola": DECLARE, "ardola/w7755_l": DECLARE,
                              "ardola/w7755_l/extra": DECLARE})
    assert messages[1:] == [
        "repo/ardola/w7755_l/__init__.py:\n"
        "    declare_token(model='w7755')\n"
        "    move repo/ardola/w7755_l to repo/ardola/wox7k/w7755\n"
        "repo/ardola/wox7k/__init__.py:\n" + NEW + "    declare_token(platform='wox7k')\n",
        "repo/ardola/w7755_l/extra/__init__.py:\n"
        "    declare_token(<unknown_4>='extra')\n    Ensure extra is a valid <unknown_4>\n",
    ]
    assert set(command.token_paths["repo/ardola/w7755_l"]) == {"os", "platform", "model",
                                                               "submodel"}


def test_unknown_names_keep_the_kind_of_their_depth(scan):
    messages, command = scan({"ardo": DECLARE, "ardo/traffo": DECLARE,
                              "ardo/traffo/Mystery": DECLARE, "ardo/traffo/Mystery/X9": DECLARE})
    assert messages[2:] == [
        "repo/ardo/traffo/Mystery/__init__.py:\n"
        "    declare_token(model='Mystery')\n    Ensure Mystery is a valid model\n",
        "repo/ardo/traffo/Mystery/X9/__init__.py:\n"
        "    declare_token(pid='X9')\n    Ensure X9 is a valid pid\n",
    ]
    assert command.token_paths["repo/ardo/traffo/Mystery"] == {"model": "Mystery"}


@pytest.mark.parametrize("name, lines, recorded", [
    ("ardola", ["    declare_token(os='ardola')"], {"os": "ardola"}),
    ("ARDOLA", [], {"os": "ardola"}),                     # no shortcut: classified, header only
    ("SINDO", ["    declare_token(platform='sindo')"], {"platform": "sindo"}),
    ("quarrix", ["    declare_token(platform='quarrix')"], None),
    ("TRF-4410-24P", [], None),                           # a pid at os depth: no line
    ("trf4410", [], None),                                # a model at os depth: no line
    ("elsewhere", ["    declare_token(os='elsewhere')", "    Ensure elsewhere is a valid os"],
     {"os": "elsewhere"}),
])
def test_top_level_directories(scan, name, lines, recorded):
    messages, command = scan({name: DECLARE})
    assert messages == ["repo/{}/__init__.py:\n".format(name) + "".join(line + "\n" for line in lines)]
    if recorded is not None:
        assert command.token_paths["repo/" + name] == recorded


@pytest.mark.parametrize("text, expected", [
    ("declare_package(__name__)\ndeclare_token(__name__)\n",
     "    declare_package(__name__) -> declare_package()\n"),
    ("x = 1\ndeclare_package( __name__ )  # grouping\n",
     "    declare_package( __name__ ) -> declare_package()\n"),
    ("# declare_token(__name__)\ndeclare_package(__name__)\n", "    declare_token(os='ardo')\n"),
    ("mydeclare_token(\t__name__ )\n", "    declare_token(os='ardo')\n"),
])
def test_the_first_declaration_line_decides(scan, text, expected):
    messages, command = scan({"ardo": text})
    assert messages == ["repo/ardo/__init__.py:\n" + expected]
    assert ("repo/ardo" in command.token_paths) == ("declare_package" not in expected)


@pytest.mark.parametrize("text", ["", "import os\n", "declare_token(__name__, x)\n",
                                  "declare_token(name)\n", "declare_token(\n__name__)\n",
                                  "declare_tokens(__name__)\n"])
def test_no_declaration_no_message_no_entry(scan, text):
    messages, command = scan({"ardo": text, "ardo/TRF-4410-24P": DECLARE})
    assert messages == ["repo/ardo/TRF-4410-24P/__init__.py:\n"]  # the pid is at os depth now
    assert "repo/ardo" not in command.token_paths


@pytest.mark.parametrize("rows, tree, message, recorded", [
    # The table lists the model under two platforms, one of them under the os: that one.
    (None, {"ardo": DECLARE, "ardo/HYB20": DECLARE},
     "repo/ardo/HYB20/__init__.py:\n    declare_token(model='hyb20')\n"
     "    move repo/ardo/HYB20 to repo/ardo/hybrion/hyb20\n"
     "repo/ardo/hybrion/__init__.py:\n" + NEW + "    declare_token(platform='hybrion')\n",
     "hybrion"),
    # Neither is under the os: both are offered, the move names the first.
    (None, {"ventoz": DECLARE, "ventoz/hyb20": DECLARE},
     "repo/ventoz/hyb20/__init__.py:\n    declare_token(model='hyb20')\n"
     "    move repo/ventoz/hyb20 to repo/ventoz/hybrion/hyb20\n"
     "repo/ventoz/hybrion/__init__.py:\n" + NEW + "    declare_token(platform='hybrion')\n"
     "    or\n    declare_token(platform='corvane')\n",
     ["hybrion", "corvane"]),
    # Two of its three platforms are under the os: those two, and the record keeps all three.
    ("pid,os,platform,model\nP1,ardo,pa,mx\nP2,ardo,pb,mx\nP3,pelmo,pc,mx\n",
     {"ardo": DECLARE, "ardo/mx": DECLARE},
     "repo/ardo/mx/__init__.py:\n    declare_token(model='mx')\n"
     "    move repo/ardo/mx to repo/ardo/pa/mx\n"
     "repo/ardo/pa/__init__.py:\n" + NEW +
     "    declare_token(platform='pa')\n    or\n    declare_token(platform='pb')\n",
     ["pa", "pb", "pc"]),
], ids=["one under the os", "none under the os", "two under the os"])
def test_a_model_at_platform_depth_moves_under_its_platform(load_table, scan, rows, tree, message,
                                                            recorded):
    if rows:
        load_table(rows)
    messages, command = scan(tree)
    assert messages[1] == message
    model_dir = "repo/" + list(tree)[1]
    assert command.token_paths[model_dir]["platform"] == recorded


def test_the_start_directory_itself(companion_table, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("ardo")
    for path in ("__init__.py", "ardo/__init__.py"):
        with open(path, "w") as f:
            f.write(DECLARE)
    command = abstract.MigrateAbstractCommand()
    messages = queue.Queue()
    command.check_init("./__init__.py", messages)
    command.check_init("./ardo/__init__.py", messages)
    assert messages.get() == "./__init__.py:\n    declare_token(os='.')\n    Ensure . is a valid os\n"
    assert messages.get() == "./ardo/__init__.py:\n"  # "ardo" at platform depth: an os, no line
    assert command.token_paths == {".": {"os": "."}, "./ardo": {"os": "ardo"}}


def test_get_parent_tokens():
    command = abstract.MigrateAbstractCommand()
    assert command.get_parent_tokens("a") == {}
    command.token_paths.update({"a": {"os": "x"}, "a/b/c": {"os": "y", "platform": "p"},
                                "a/b/c/d": {"model": "m"}})
    assert command.get_parent_tokens("a/b/c/d") == {"os": "y", "platform": "p"}
    assert command.get_parent_tokens("a/b") == {"os": "x"}


def test_failing_files_are_logged_and_leave_no_entry(scan, caplog):
    caplog.set_level(logging.ERROR, logger=abstract.logger.name)
    messages, command = scan({"ardo": b"\xff\xfe declare_token(__name__)\n",
                              "ardo/TRF-4410-24P": DECLARE})
    assert messages == ["repo/ardo/TRF-4410-24P/__init__.py:\n"]
    assert [r.getMessage() for r in caplog.records] == [
        "repo/ardo/__init__.py: Exception processing file"]
    assert caplog.records[0].exc_info[0] is UnicodeDecodeError
    assert list(command.token_paths) == ["repo/ardo/TRF-4410-24P"]

    caplog.clear()
    command.check_init("repo/gone/__init__.py", queue.Queue())
    assert caplog.records[0].exc_info[0] is FileNotFoundError
    command.check_init("repo/ardo", queue.Queue())
    assert caplog.records[1].exc_info[0] is IsADirectoryError


def test_a_replaced_pattern_is_honoured(scan, monkeypatch):
    monkeypatch.setattr(abstract, "PYTHON_ABSTRACT_MATCH",
                        re.compile(r"(?P<declare_func>declare_package)\(\s*name\s*\)"))
    messages, _ = scan({"ardo": "declare_package(name)\n", "traffo": DECLARE})
    assert messages == ["repo/ardo/__init__.py:\n    declare_package(name) -> declare_package()\n"]


def test_a_replaced_classification_is_honoured_and_its_result_recorded(scan, monkeypatch):
    returned = []

    def compute_tokens(value):
        returned.append({"os": ["ardo"], "platform": ["nowhere", "traffo"], "model": value.lower()})
        return returned[-1]

    monkeypatch.setattr(abstract, "compute_tokens", compute_tokens)
    messages, command = scan({"ardo": DECLARE, "ardo/M1": DECLARE})
    assert messages[1] == (
        "repo/ardo/M1/__init__.py:\n    declare_token(model='m1')\n"
        "    move repo/ardo/M1 to repo/ardo/traffo/m1\n"
        "repo/ardo/traffo/__init__.py:\n" + NEW + "    declare_token(platform='traffo')\n")
    # The one platform the enclosing os knows is written into the very dict returned.
    assert command.token_paths["repo/ardo/M1"] is returned[0]
    assert returned[0]["platform"] == "traffo"


# ---- The native search stands in for the module's pattern: same finds on any input --------

class SamePattern:
    """The module's pattern behind another object: check_init must take the pattern's road."""

    def __init__(self, pattern):
        self.search = pattern.search


def _both_roads(tmp_path, data, monkeypatch):
    path = tmp_path / "pkg" / "__init__.py"
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(data)
    results = []
    for pattern in (abstract.PYTHON_ABSTRACT_MATCH, SamePattern(abstract.PYTHON_ABSTRACT_MATCH)):
        monkeypatch.setattr(abstract, "PYTHON_ABSTRACT_MATCH", pattern)
        command = abstract.MigrateAbstractCommand()
        messages = queue.Queue()
        command.check_init(str(path), messages)
        results.append((list(messages.queue), command.token_paths))
    monkeypatch.undo()
    return results


PIECES = ["declare_", "token", "package", "(", ")", "__name__", " ", "\t", "\r", "\n", "\r\n",
          "\x0b", "\x0c", "\x1c", "\x1f", "\x85", "\xa0", "\u1680", "\u2000", "\u200a",
          "\u200b", "\u2028", "\u202f", "\u205f", "\u3000", "\ufeff", "x", "#", "é", "_", ","]


@settings(max_examples=400, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.sampled_from(PIECES), max_size=30))
def test_native_search_matches_the_pattern(tmp_path_factory, companion_table, pieces):
    tmp_path = tmp_path_factory.mktemp("diff")
    with pytest.MonkeyPatch.context() as monkeypatch:
        native, pattern = _both_roads(tmp_path, "".join(pieces).encode(), monkeypatch)
    assert native == pattern


def test_every_white_space_character_inside_the_call(tmp_path, companion_table, monkeypatch):
    for blank in BLANK_SAMPLES:
        data = "declare_package({0}__name__{0})\n".format(blank).encode("utf-8")
        native, pattern = _both_roads(tmp_path, data, monkeypatch)
        assert native == pattern, repr(blank)
        assert bool(native[0]) == (bool(re.fullmatch(r"\s", blank)) and blank not in "\r\n")


def test_other_default_encodings_take_the_patterns_road(tmp_path):
    (tmp_path / "ardo").mkdir()
    (tmp_path / "ardo" / "__init__.py").write_bytes("# caf\xe9\ndeclare_token(__name__)\n".encode())
    result = run_python("""
        import logging, queue
        from kestrun.cli.commands.migrate import abstract
        logging.basicConfig(level=logging.ERROR, format="%(message)s")
        messages = queue.Queue()
        abstract.MigrateAbstractCommand().check_init("ardo/__init__.py", messages)
        print(messages.qsize())
    """, cwd=tmp_path, env={"LC_ALL": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
    assert result.stdout == "0\n"
    assert "ardo/__init__.py: Exception processing file" in result.stderr
    assert "UnicodeDecodeError: 'ascii' codec" in result.stderr
