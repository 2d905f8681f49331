"""The native scan of check_python against Python's `re` with the module's own patterns."""
import queue

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kestrun.cli.commands.migrate.abstract as abstract
from check_harness import BLANK_SAMPLES, SPACES
from migrate_tables import companion_table, load_table  # noqa: F401  (fixtures)

VARS = ("    Please ensure references to platform are being assigned/compared with correct "
        "variable values")
GAZREL = ("    os='gazrel', platform='ap' has been updated to os='ardola', platform='wox7k', "
          "model='w7155ap'")


def oracle(path):
    """The check's result as the patterns give it: the message, or the error type."""
    try:
        with open(path) as f:
            lines = f.readlines()
    except Exception as error:
        return type(error)
    out, var_refs, gazrel = [], False, False
    for number, line in enumerate(lines, 1):
        for value in abstract.PYTHON_PLATFORM_MATCH.findall(line):
            if value.startswith(('"', "'")):
                value = value.strip("\"'")
                tokens = abstract.compute_tokens(value)
                if "platform" in tokens and tokens["platform"] != value:
                    new = tokens["platform"]
                    new = " or ".join(new) if isinstance(new, list) else new
                    more = next((f"\n      or platform -> {key}"
                                 for key in ("pid", "submodel", "model") if key in tokens), "")
                    out.append(f"    line {number}: {value} -> {new}{more}")
                if "unknown" in tokens:
                    out.append(f'    line {number}: Please ensure "{tokens["unknown"]}" is a '
                               "valid platform")
            elif value not in ("True", "False"):
                var_refs = True
        gazrel |= bool(abstract.PYTHON_GAZREL_MATCH.search(line))
    out += [VARS] * var_refs + [GAZREL] * gazrel
    return [f"{path}\n" + "\n".join(out) + "\n"] if out else []


def native(path):
    messages = queue.Queue()
    abstract.MigrateAbstractCommand().check_python(path, messages)
    return list(messages.queue)


PIECES = st.one_of(
    st.sampled_from(["platform", "os", "=", "==", "!=", '"', "'", "Gazrel", "gazrel", "GAZREL",
                     "True", "False", "ap", "AP", "trf4410", "WOX-7155-AP", "w7755_cl", "dev.",
                     "(", ")", "[", "]", "_", ".", "x", "9", "\n", "\r", "\r\n", "#", "é",
                     "\u2028", "\x85", "\x0b", "\x1c", "\ufeff", "\U0001f600", "\x00"]),
    st.sampled_from(SPACES),
    st.text(max_size=3))


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    return tmp_path_factory.mktemp("diff") / "source.py"


def same_as_re(path, data, caplog):
    path.write_bytes(data)
    caplog.clear()
    expected = oracle(str(path))
    got = native(str(path))
    if isinstance(expected, type):  # the check logs the error and puts nothing
        assert got == [] and expected.__name__ in caplog.text
    else:
        assert got == expected


@settings(max_examples=600, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(PIECES, max_size=40))
def test_generated_lines(companion_table, source, caplog, pieces):
    same_as_re(source, "".join(pieces).encode("utf-8", "surrogatepass"), caplog)


@settings(max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.binary(max_size=60).map(lambda b: b"platform=" + b + b"os=='gazrel'"))
def test_generated_bytes(companion_table, source, caplog, data):
    same_as_re(source, data, caplog)


@pytest.mark.parametrize("blank", BLANK_SAMPLES, ids=ascii)
def test_each_white_space_character(companion_table, source, caplog, blank):
    line = f"platform{blank}={blank}'ap' or os{blank}=={blank}'gazrel' or platform={blank}x\n"
    same_as_re(source, line.encode("utf-8", "surrogatepass"), caplog)
