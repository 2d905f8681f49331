"""The manifest argument grammar: manifest arguments and pass-through tokens to one command line."""
import copy
import logging
import os
import shlex
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrun.manifest.manifest as mm
from harness import run_python

LOGGER = "kestrun.manifest.manifest"
EXAMPLE_TOKENS = ["--a", "x", "-v", "-v", "--meta", "m1", "--meta", "m2", "--b"]
EXAMPLE_STRING = ' --a "x" -v -v --meta "m1" --meta "m2" --b'


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def messages(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelno == level)]
    return messages


def test_functions_come_in_module_order():
    names = ["normalize_arguments", "parse_cli_args", "generate_argument_string",
             "combine_cli_args_and_script_arguments"]
    attrs = [a for a in vars(mm) if a in names]
    assert attrs == names


@pytest.mark.parametrize("call", [
    lambda: mm.normalize_arguments(),
    lambda: mm.parse_cli_args([], []),
    lambda: mm.generate_argument_string(),
    lambda: mm.combine_cli_args_and_script_arguments({}),
])
def test_wrong_calls_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_parameters_may_be_named():
    assert mm.normalize_arguments(arguments=[]) == ({}, [])
    assert mm.parse_cli_args(cli_arguments=["--a"]) == {"a": True}
    assert mm.generate_argument_string(script_arguments={"a": True}) == " --a"
    assert mm.combine_cli_args_and_script_arguments(cli_args={}, script_arguments={}) == {}


# --- normalize_arguments ------------------------------------------------------------------

@pytest.mark.parametrize("arguments, expected, appends", [
    ([{"a": "x"}, {"a": "y"}, "--flag", {"a": "z"}], {"a": [["x", "y", "z"]]}, ["--flag"]),
    ([{"b": "x"}, {"c": True}], {"b": "x", "c": True}, []),
    ([{"b": "x", "c": 1}, 5, [1, 2], None], {"b": "x", "c": 1}, [5, [1, 2], None]),
    ([], {}, []),
    # A name given again after a list of values: every value becomes one repetition.
    ([{"a": ["x", "y"]}, {"a": "z"}], {"a": [["x", "y", "z"]]}, []),
    ([{"a": []}, {"a": "z"}], {"a": [["z"]]}, []),
    # A list given again is spliced in, not written as its text form.
    ([{"a": "x"}, {"a": ["y", "z"]}, {"a": [["w"]]}], {"a": [["x", "y", "z", "w"]]}, []),
], ids=["repeated", "order", "plain-items", "empty", "list-then-value", "empty-list-then-value",
        "lists-spliced"])
def test_normalize_list_form(arguments, expected, appends):
    result = mm.normalize_arguments(arguments)
    assert type(result) is tuple
    assert result == (expected, appends)
    assert list(result[0]) == list(expected)


def test_normalize_never_changes_the_manifest():
    arguments = [{"a": [["x"]]}, {"a": "y"}, {"b": ["p"]}, {"b": "q"}]
    before = copy.deepcopy(arguments)
    assert mm.normalize_arguments(arguments)[0] == {"a": [["x", "y"]], "b": [["p", "q"]]}
    assert mm.normalize_arguments(arguments)[0] == {"a": [["x", "y"]], "b": [["p", "q"]]}
    assert arguments == before


def test_normalize_mapping_is_returned_itself(records):
    from kestrun.datastructures import NestedAttrDict
    arguments = NestedAttrDict({"a": "x", "n": [1]})
    result, appends = mm.normalize_arguments(arguments)
    assert result is arguments and appends == []
    assert records() == ["Normalizing arguments {'a': 'x', 'n': [1]}"]


@pytest.mark.parametrize("arguments, type_text", [
    ((1, 2), "<class 'tuple'>"), (None, "<class 'NoneType'>"), ("--a", "<class 'str'>")])
def test_normalize_unsupported_type(records, arguments, type_text):
    assert mm.normalize_arguments(arguments) == ({}, [])
    assert records(logging.ERROR) == [
        "Unsupported arguments, got type {} but expected a dictionary or list".format(type_text)]


# --- parse_cli_args -----------------------------------------------------------------------

LONG_OPTIONS = [
    (["--a"], {"a": True}),
    (["--meta", "m1", "--meta", "m2"], {"meta": [["m1", "m2"]]}),
    (["--meta", "--meta", "m1"], {"meta": [[True, "m1"]]}),
    (["--b", "x", "--b", "y"], {"b": ["x", "y"]}),
    (["--b", "x", "--b", "y", "--b", "z"], {"b": [["x", "y", "z"]]}),
    (["--b", "--b"], {"b": [True]}),
    (["--", "--a", "x"], {"a": "x"}),
    (["--name=value"], {"name=value": True}),
    # once nested, a repeated option only gains values
    (["--meta", "m1", "m2", "--meta", "m3"], {"meta": [["m1", "m2", "m3"]]}),
    (["--meta", "m1", "--meta", "m2", "--meta", "m3"], {"meta": [["m1", "m2", "m3"]]}),
    (["--b", "x", "--b", "y", "--b", "z", "--b", "w"], {"b": [["x", "y", "z", "w"]]}),
    (["--b", "x", "y", "--b", "z", "--b"], {"b": [["x", "y", "z"]]}),
]

SINGLE_DASH_OPTIONS = [
    (["-v"], {"-v": True}),
    (["-v"] * 2, {"-v": "*2"}),
    (["-v"] * 3, {"-v": "*3"}),
    (["-v"] * 4, {"-v": "*4"}),
    (["-x", "a", "-x"], {"-x": "a"}),
    (["-x", "a", "-x", "b"], {"-x": ["a", "b"]}),
    (["-x", "a", "b", "-x", "c"], {"-x": [["a", "b", "c"]]}),
    (["-5"], {"-5": True}),
    (["-"], {"-": True}),
    # a text that only looks like a count stays as it is; once nested, values are added
    (["-x", "*p", "-x"], {"-x": "*p"}),
    (["-x", "*", "-x"], {"-x": "*"}),
    (["-x", "a", "b", "-x", "c", "-x", "d"], {"-x": [["a", "b", "c", "d"]]}),
]

VALUES = [
    (["--a", "x"], {"a": "x"}),
    (["--a", "x", "y", "z"], {"a": ["x", "y", "z"]}),
    (["--a", "-n 1"], {"a": "-n 1"}),
    (["--n", "*3"], {"n": "*3"}),
    (["-x", "a", "b"], {"-x": ["a", "b"]}),
    # a bare "--" and a counted flag take no value; an empty token is a value
    (["--", "x"], {}),
    (["-v", "-v", "x"], {"-v": "*2"}),
    (["--a", ""], {"a": ""}),
    ([""], {}),
]


@pytest.mark.parametrize("tokens, expected", LONG_OPTIONS + SINGLE_DASH_OPTIONS + VALUES,
                         ids=lambda v: " ".join(map(repr, v)) if isinstance(v, list) else "")
def test_parse_rows(tokens, expected):
    result = mm.parse_cli_args(tokens)
    assert result == expected
    assert list(result) == list(expected)


def test_parse_worked_example(records):
    result = mm.parse_cli_args(list(EXAMPLE_TOKENS))
    assert list(result.items()) == [
        ("a", "x"), ("-v", "*2"), ("meta", [["m1", "m2"]]), ("b", True)]
    assert records() == ["Parsing CLI args {}".format(EXAMPLE_TOKENS)]


def test_parse_skips_values_without_option(records):
    assert mm.parse_cli_args(["x", "-n 1", "--", "y", "-v", "-v", "z"]) == {"-v": "*2"}
    assert records()[1:] == ["Manifest CLI parser skipping argument " + t
                             for t in ("x", "-n 1", "y", "z")]


def test_parse_returns_a_new_dict_each_time():
    tokens = ["--a"]
    assert mm.parse_cli_args(tokens) is not mm.parse_cli_args(tokens)
    assert mm.parse_cli_args([]) == {}


@pytest.mark.parametrize("tokens", [["--a", 5], [None], [b"--a"]])
def test_parse_non_text_token_is_a_type_error(tokens):
    with pytest.raises(TypeError, match="CLI arguments must be texts"):
        mm.parse_cli_args(tokens)


# --- generate_argument_string -------------------------------------------------------------

@pytest.mark.parametrize("arguments, expected", [
    ({"a": None}, ""),
    ({"a": True}, " --a"),
    ({"-v": True}, " -v"),
    ({"a": False}, ""),
    ({"-v": "*2"}, " -v -v"),
    ({"-v": "*4"}, " -v -v -v -v"),
    ({"-v": "* 3 "}, " -v -v -v"),
    ({"-v": "*0"}, ""),
    ({"-v": "*-2"}, ""),
    ({"n": "*3"}, " --n --n --n"),
    ({"s": "*"}, ' --s "*"'),
    ({"s": "*x"}, ' --s "*x"'),
    ({"a": ["x", "y"]}, ' --a "x" "y"'),
    ({"a": [["x", "y"], "ignored"]}, ' --a "x" --a "y"'),
    ({"a": []}, ""),
    ({"a": [[]]}, ""),
    ({"n": 5, "f": 1.5}, ' --n "5" --f "1.5"'),
    ({}, ""),
    ({"a": "x", "-q": True, "b": ["y"]}, ' --a "x" -q --b "y"'),
    # sound results where the text would break the command line
    ({"a": 'say "hi"'}, r' --a "say \"hi\""'),
    ({"a": "C:\\dir\\"}, r' --a "C:\\dir\\"'),
    ({"my opt": True, "-x y": "v"}, ' "--my opt" "-x y" "v"'),
    ({5: "x"}, ' --5 "x"'),
    ({"a": ""}, ' --a ""'),
], ids=repr)
def test_generate_rows(arguments, expected):
    assert mm.generate_argument_string(arguments) == expected


def test_generate_worked_example():
    assert mm.generate_argument_string(mm.parse_cli_args(EXAMPLE_TOKENS)) == EXAMPLE_STRING


def test_generate_empty_name_is_a_value_error():
    with pytest.raises(ValueError, match="Argument names may not be empty"):
        mm.generate_argument_string({"a": True, "": "x"})


def test_generate_huge_count_is_a_python_error():
    with pytest.raises((OverflowError, MemoryError)):
        mm.generate_argument_string({"-v": "*" + "9" * 30})


# --- combine_cli_args_and_script_arguments ------------------------------------------------

def test_combine_worked_example():
    script = {"meta": "s1", "a": "y", "c": "z"}
    result = mm.combine_cli_args_and_script_arguments(mm.parse_cli_args(EXAMPLE_TOKENS), script)
    assert result is script
    assert list(result.items()) == [
        ("meta", [["m1", "m2", "s1"]]), ("a", "x"), ("c", "z"), ("-v", "*2"), ("b", True)]
    assert mm.generate_argument_string(result) == (
        ' --meta "m1" --meta "m2" --meta "s1" --a "x" --c "z" -v -v --b')


@pytest.mark.parametrize("cli, script, expected", [
    ({"a": "False"}, {"a": True}, {"a": False}),
    ({"a": "TRUE", "b": "tRuE", "c": True}, {}, {"a": True, "b": True, "c": True}),
    ({"a": ["x", "false"]}, {"a": 1}, {"a": ["x", "false"]}),
    ({"meta": "false"}, {}, {"meta": [["false"]]}),
    ({"meta": ["m1", ["m2", "m3"]]}, {"meta": ["s1", "s2"]},
     {"meta": [["m1", "m2", "m3", "s1", "s2"]]}),
    ({"meta": "m1"}, {"meta": None}, {"meta": [["m1"]]}),
    # a manifest meta given more than once (nested form) contributes its values
    ({"meta": "m1"}, {"meta": [["s1", "s2"]]}, {"meta": [["m1", "s1", "s2"]]}),
    ({}, {"x": 1}, {"x": 1}),
], ids=repr)
def test_combine_rows(cli, script, expected):
    assert mm.combine_cli_args_and_script_arguments(cli, script) == expected


def test_chain_from_manifest_list_form():
    script, appends = mm.normalize_arguments([{"meta": "s1"}, {"meta": "s2"}, "tail", {"a": "y"}])
    cli = mm.parse_cli_args(["--a", "x", "--meta", "m1"])
    combined = mm.combine_cli_args_and_script_arguments(cli, script)
    assert mm.generate_argument_string(combined) == (
        ' --meta "m1" --meta "s1" --meta "s2" --a "x"')
    assert appends == ["tail"]


def test_logger_is_looked_up_at_each_call(monkeypatch, caplog):
    other = logging.getLogger("kestrun.test.arguments")
    monkeypatch.setattr(mm, "logger", other, raising=False)
    caplog.set_level(logging.DEBUG, logger=other.name)
    mm.parse_cli_args(["x"])
    assert [r.getMessage() for r in caplog.records if r.name == other.name] == [
        "Parsing CLI args ['x']", "Manifest CLI parser skipping argument x"]


# --- properties ---------------------------------------------------------------------------

PROPERTY = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])

# Tokens biased toward the characters the grammar looks at.
grammar_text = st.one_of(
    st.text(),
    st.text(alphabet="-* 0123v", max_size=5),
    st.sampled_from(["--", "-", "--meta", "-v", "*", "*3", "* 2", "", "--a", "x"]))
leaf = st.one_of(st.none(), st.booleans(), st.integers(-5, 5), st.floats(allow_nan=False),
                 grammar_text, st.integers(-3, 40).map("*{}".format))
value = st.recursive(leaf, lambda inner: st.lists(inner, max_size=3), max_leaves=8)
names = st.one_of(grammar_text, st.integers(), st.booleans())
argument_dicts = st.dictionaries(names, value, max_size=6)


def is_star_count(text):
    if len(text) < 2 or text[0] != "*":
        return False
    try:
        int(text[1:])
    except ValueError:
        return False
    return True


@PROPERTY
@given(st.lists(grammar_text, max_size=12), argument_dicts)
def test_text_tokens_always_parse_combine_and_generate(tokens, manifest):
    parsed = mm.parse_cli_args(tokens)
    assert isinstance(parsed, dict)
    assert isinstance(mm.generate_argument_string(parsed), str)
    try:
        mm.generate_argument_string(mm.combine_cli_args_and_script_arguments(parsed, manifest))
    except ValueError:  # an empty name from the manifest side
        assert "" in manifest or any(str(k) == "" for k in manifest)


@PROPERTY
@given(st.lists(st.one_of(grammar_text, leaf, value), max_size=8), argument_dicts,
       st.one_of(value, st.lists(st.one_of(argument_dicts, value), max_size=5), argument_dicts))
def arbitrary_input_raises_only_value_errors(tokens, arguments, manifest_arguments):
    """Run by the test below in a child interpreter, where a crash ends that child only."""
    for call in (lambda: mm.parse_cli_args(tokens),
                 lambda: mm.generate_argument_string(arguments),
                 lambda: mm.normalize_arguments(manifest_arguments),
                 lambda: mm.combine_cli_args_and_script_arguments(arguments, dict(arguments)),
                 lambda: mm.generate_argument_string(
                     mm.normalize_arguments(manifest_arguments)[0])):
        try:
            call()
        except (TypeError, ValueError, OverflowError):
            pass


def test_arbitrary_input_never_crashes(tmp_path):
    here = Path(__file__).resolve().parent
    proc = run_python("import test_arguments\n"
                      "test_arguments.arbitrary_input_raises_only_value_errors()\n",
                      env={"PYTHONPATH": os.pathsep.join([str(here), str(here.parent)])},
                      cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]


value_tokens = st.text(min_size=1).filter(
    lambda t: not t.startswith("--") and (not t.startswith("-") or " " in t)
    and not is_star_count(t))
long_names = st.text(min_size=1).filter(lambda t: not t.startswith("-") and t != "meta")
single_names = st.text().filter(lambda t: not t.startswith("-") and " " not in t).map("-{}".format)


@st.composite
def option_groups(draw):
    """One option's tokens, drawn from the shapes whose rows are all defined."""
    shape = draw(st.sampled_from(["once", "count", "long-twice", "long-thrice", "single-twice"]))
    values = lambda n, m: draw(st.lists(value_tokens, min_size=n, max_size=m))  # noqa: E731
    if shape == "once":
        name = draw(st.one_of(long_names.map("--{}".format), single_names))
        return name, [name] + values(0, 3)
    if shape == "count":
        name = draw(single_names)
        return name, [name] * draw(st.integers(2, 4))
    if shape == "single-twice":
        name = draw(single_names)
        return name, [name] + values(1, 1) + [name] + values(1, 2)
    name = "--" + draw(long_names)
    if shape == "long-twice":
        return name, [name] + values(1, 1) + [name] + values(1, 2)
    return name, [t for _ in range(3) for t in (name, draw(value_tokens))]


@st.composite
def defined_token_lists(draw):
    groups = draw(st.lists(option_groups(), max_size=5, unique_by=lambda g: g[0]))
    tokens = [t for _, group in groups for t in group]
    meta = draw(st.lists(value_tokens, max_size=2))
    if draw(st.booleans()):
        tokens += [t for v in meta for t in ("--meta", v)] if len(meta) == 2 else ["--meta"] + meta
    return tokens


@PROPERTY
@given(defined_token_lists())
def test_generated_string_parses_back(tokens):
    parsed = mm.parse_cli_args(tokens)
    written = mm.generate_argument_string(parsed)
    assert mm.parse_cli_args(shlex.split(written)) == parsed


def nested(value):
    return isinstance(value, list) and bool(value) and isinstance(value[0], list)


def oracle_parse(tokens):
    """The parsing rules of the grammar, written plainly in Python."""
    out, current, multi_meta = {}, None, True
    for token in tokens:
        if token.startswith("--"):
            current = token[2:]
            if not current:
                continue
            c = out.get(current)
            if current not in out:
                out[current] = True
            elif current == "meta" and multi_meta:
                multi_meta = False
                if not nested(c):
                    out[current] = [c if isinstance(c, list) else [c]]
            elif not nested(c):
                out[current] = [c]
        elif token.startswith("-") and " " not in token:
            current = token
            c = out.get(current)
            if current not in out:
                out[current] = True
            elif isinstance(c, str) and c.startswith("*"):
                if is_star_count(c):
                    out[current] = "*{}".format(int(c[1:]) + 1)
            elif isinstance(c, bool):
                out[current] = "*2"
            elif not isinstance(c, str) and not nested(c):
                out[current] = [c]
        elif current in out:
            c = out[current]
            if isinstance(c, bool):
                out[current] = token
            elif nested(c):
                c[0].append(token)
            elif isinstance(c, list):
                c.append(token)
            elif not is_star_count(c):
                out[current] = [c, token]
    return out


@PROPERTY
@given(st.lists(grammar_text, max_size=16))
def test_parse_matches_the_grammar(tokens):
    assert mm.parse_cli_args(tokens) == oracle_parse(tokens)
