"""Token table loading and token classification."""
import importlib.util
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kestrun.cli.commands.migrate.abstract as abstract
from migrate_tables import TABLES, load_table  # noqa: F401  (fixture)

TEST_ROWS = """pid,os,platform,model
PX-1,ardo,plat1,mod1
PX-2,pelmo,plat2,mod1
PX-3,ardo,both,mod3
PX-4,ardo,mod3,m4
"""


def test_table_file_is_beside_the_companion_package():
    import tavrel.plugins

    expected = os.path.join(os.path.dirname(tavrel.plugins.__file__), "pid_tokens.csv")
    assert abstract.PID_TOKENS_FILE == expected
    assert os.path.isfile(expected)


def test_read_tokens_fills_the_tables_in_place(load_table):
    before = [getattr(abstract, name) for name in TABLES]
    result = load_table(TEST_ROWS + "PX-1,ventoz,plat1,mod1,extra\n")
    assert [getattr(abstract, name) for name in TABLES] == before
    assert all(getattr(abstract, name) is table for name, table in zip(TABLES, before))
    assert result is abstract.PID_TOKENS
    assert abstract.TOKEN_HIERARCHY == {
        "ardo": {"plat1": {"mod1": ["PX-1"]}, "both": {"mod3": ["PX-3"]}, "mod3": {"m4": ["PX-4"]}},
        "pelmo": {"plat2": {"mod1": ["PX-2"]}},
        "ventoz": {"plat1": {"mod1": ["PX-1"]}},
    }
    # A repeated pid: the later row wins; the fifth field is ignored.
    assert abstract.PID_TOKENS["PX-1"] == ["mod1", "plat1", "ventoz"]
    assert list(abstract.MODEL_TOKENS["mod1"]) == ["plat1", "plat2"]
    assert abstract.MODEL_TOKENS["mod1"]["plat1"] == {"ardo", "ventoz"}
    assert abstract.PLATFORM_TOKENS["plat1"] == {"ardo", "ventoz"}


def test_read_tokens_loads_once(load_table, monkeypatch):
    first = load_table(TEST_ROWS)
    monkeypatch.setattr(abstract, "PID_TOKENS_FILE", "/nonexistent/pid_tokens.csv")
    assert abstract.read_tokens() is first
    with pytest.raises(TypeError):
        abstract.read_tokens(1)


def test_header_only_table_is_read_again_each_call(load_table, tmp_path):
    assert load_table("pid,os,platform,model\n") == {}
    (tmp_path / "pid_tokens.csv").write_text(TEST_ROWS)
    assert "PX-3" in abstract.read_tokens()


def test_blank_rows_are_skipped(load_table):
    load_table("pid,os,platform,model\n\nPX-1,ardo,plat1,mod1\n\n\n")
    assert abstract.PID_TOKENS == {"PX-1": ["mod1", "plat1", "ardo"]}


def test_short_row_names_file_and_line(load_table):
    with pytest.raises(ValueError) as error:
        load_table("pid,os,platform,model\nPX-1,ardo,plat1,mod1\n\nPX-2,pelmo\nPX-3,a,b,c\n")
    assert abstract.PID_TOKENS_FILE in str(error.value)
    assert "line 4" in str(error.value)
    # Rows before the short one stay; the short one added nothing.
    assert abstract.PID_TOKENS == {"PX-1": ["mod1", "plat1", "ardo"]}
    assert "pelmo" not in abstract.TOKEN_HIERARCHY


def test_missing_table_file(load_table, tmp_path, monkeypatch):
    load_table("pid,os,platform,model\n")
    monkeypatch.setattr(abstract, "PID_TOKENS_FILE", str(tmp_path / "gone.csv"))
    with pytest.raises(FileNotFoundError):
        abstract.read_tokens()


AP = {"os": "ardola", "platform": "wox7k", "model": "w7155ap"}
CL = {"os": "ardola", "platform": "wox7k", "model": "w7755", "submodel": "w7755cl"}
L = {"os": "ardola", "platform": "wox7k", "model": "w7755", "submodel": "w7755l"}


@pytest.mark.parametrize("value, expected", [
    ("ARDOLA", {"os": "ardola"}),
    ("Ventoz", {"os": "ventoz"}),
    ("SiNdO", {"platform": "sindo"}),
    ("l2sindo", {"platform": "l2sindo"}),
    ("PX-3", {"os": "ardo", "platform": "both", "model": "mod3", "pid": "PX-3"}),
    ("px-3", {"unknown": "px-3"}),          # pids match exactly as the table writes them
    ("Gazrel", AP), ("AP", AP), ("Tanvo_Ap", AP),
    ("W7755_CL", CL), ("w7755cl", CL), ("w7755_l", L), ("W7755L", L),
    ("m4", {"os": ["ardo"], "platform": ["mod3"], "model": "m4"}),
    ("MOD3", {"os": ["ardo"], "platform": ["both"], "model": "mod3"}),  # model over platform
    ("Plat2", {"os": ["pelmo"], "platform": "plat2"}),
    ("Nowhere", {"unknown": "Nowhere"}),
])
def test_compute_tokens(load_table, value, expected):
    load_table(TEST_ROWS)
    assert abstract.compute_tokens(value) == expected
    assert abstract.compute_tokens(token_val=value) == expected


def test_model_under_two_platforms(load_table):
    load_table(TEST_ROWS)
    tokens = abstract.compute_tokens("mod1")
    assert tokens["platform"] == ["plat1", "plat2"]
    assert sorted(tokens["os"]) == ["ardo", "pelmo"]
    # The result shares nothing with the tables.
    tokens["platform"].append("x")
    tokens["os"].append("y")
    assert abstract.compute_tokens("mod1")["platform"] == ["plat1", "plat2"]
    assert abstract.MODEL_TOKENS["mod1"] == {"plat1": {"ardo"}, "plat2": {"pelmo"}}


def test_capitalised_table_keys_are_never_found(load_table):
    load_table("pid,os,platform,model\nP,ardo,BigPlat,BigModel\n")
    assert abstract.compute_tokens("BigModel") == {"unknown": "BigModel"}
    assert abstract.compute_tokens("bigplat") == {"unknown": "bigplat"}


def test_classification_reads_the_tables_at_each_call(load_table):
    load_table("pid,os,platform,model\n")
    assert abstract.compute_tokens("w7755") == {"unknown": "w7755"}
    abstract.PID_TOKENS["w7755"] = ["m", "p", "o"]
    assert abstract.compute_tokens("w7755") == {"os": "o", "platform": "p", "model": "m",
                                                 "pid": "w7755"}
    abstract.PID_TOKENS["w7755"] = ["m", "p"]
    with pytest.raises(ValueError, match="expected 3, got 2"):
        abstract.compute_tokens("w7755")


def test_replaced_or_removed_tables_are_seen_at_the_next_call():
    # A module object of its own, so that the shared one keeps its attributes and their order.
    spec = importlib.util.find_spec(abstract.__name__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.compute_tokens("PLAT1") == {"unknown": "PLAT1"}
    # Each replacement frees the table before it, which the last call read.
    for known in ({"plat1"}, {"plat1", "other"}):
        module.KNOWN_PLATFORMS = set(known)
        assert module.compute_tokens("PLAT1") == {"platform": "plat1"}
    module.unrelated = 1
    assert module.compute_tokens("PLAT1") == {"platform": "plat1"}
    del module.KNOWN_PLATFORMS
    with pytest.raises(NameError, match="'KNOWN_PLATFORMS' is not defined"):
        module.compute_tokens("plat1")


@pytest.mark.parametrize("value", [3, None, ["ap"], {"a": 1}])
def test_non_text_values_raise_attribute_error(value):
    with pytest.raises(AttributeError):
        abstract.compute_tokens(value)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "compute_tokens() missing 1 required positional argument: 'token_val'"),
    (("a", "b"), {}, "compute_tokens() takes 1 positional argument but 2 were given"),
    ((), {"value": "a"}, "compute_tokens() got an unexpected keyword argument 'value'"),
    (("a",), {"token_val": "b"}, "compute_tokens() got multiple values for argument 'token_val'"),
])
def test_arguments_as_python_takes_them(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        abstract.compute_tokens(*args, **kwargs)
    assert str(error.value) == message


@pytest.fixture
def test_tables(load_table):
    """The tables filled from TEST_ROWS, whatever earlier tests left."""
    load_table(TEST_ROWS)


# The examples only read the tables, so one fill serves them all.
@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text())
def test_any_text_classifies(test_tables, value):
    tokens = abstract.compute_tokens(value)
    assert set(tokens) in ({"os"}, {"platform"}, {"unknown"}, {"os", "platform"},
                           {"os", "platform", "model"}, {"os", "platform", "model", "pid"},
                           {"os", "platform", "model", "submodel"})
    if "unknown" in tokens:
        assert tokens == {"unknown": value}
