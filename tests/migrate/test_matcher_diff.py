"""The native scan of check_python against the check's own `re` road with the same patterns."""
import logging
import queue

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kestrun.cli.commands.migrate.abstract as abstract
from check_harness import BLANK_SAMPLES, SPACES
from migrate_tables import companion_table, load_table  # noqa: F401  (fixtures)


class StandIn:
    """The module's own pattern behind another object: the check then takes its `re` road."""

    def __init__(self, pattern):
        self.findall, self.search = pattern.findall, pattern.search


def check(path, caplog):
    """The check's result: its messages, and the error records with their exception types."""
    caplog.clear()
    caplog.set_level(logging.ERROR, logger=abstract.__name__)
    messages = queue.Queue()
    abstract.MigrateAbstractCommand().check_python(path, messages)
    errors = [(r.getMessage(), r.exc_info and r.exc_info[0]) for r in caplog.records]
    return list(messages.queue), errors


def re_road(path, caplog):
    own = abstract.PYTHON_PLATFORM_MATCH, abstract.PYTHON_GAZREL_MATCH
    abstract.PYTHON_PLATFORM_MATCH, abstract.PYTHON_GAZREL_MATCH = map(StandIn, own)
    try:
        return check(path, caplog)
    finally:
        abstract.PYTHON_PLATFORM_MATCH, abstract.PYTHON_GAZREL_MATCH = own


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
    assert check(str(path), caplog) == re_road(str(path), caplog)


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
