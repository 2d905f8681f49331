"""Package index queries: the versions line, the shared store, failed queries, the
environment's own installer, the venv wrapper and quoting, stopping on an interrupt."""
import logging
import os
import signal
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from kestrun.cli.commands.version.lookout import LookoutVersions
from packaging.version import Version
from harness import running
from pkgindex import closed_port_url, index_env
from update_env import NEWEST, RELEASES, StandIn, fake_venv, package_index  # noqa: F401

from kestrun.cli.commands.version import lookout

HOSTILE = ["a b", "it's", 'say "hi"', "$(touch MARK)", "`touch MARK`", "x;touch MARK",
           "tab\tand\nline"]


def own_scripts(monkeypatch, folder):
    """The running environment's scripts folder, where its own installer is, is `folder`."""
    real = sysconfig.get_path
    monkeypatch.setattr(sysconfig, "get_path", lambda name, *args, **kwargs: (
        str(folder) if name == "scripts" else real(name, *args, **kwargs)))


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    """A scripted installer as this environment's own; the queries run in `tmp_path/work`."""
    installer = StandIn(tmp_path / "bin")
    own_scripts(monkeypatch, installer.bin)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return installer


def test_module_and_class_surface():
    names = [n for n in vars(lookout) if not n.startswith("__")]
    assert names == ["re", "os", "subprocess", "Thread", "logging", "Version", "logger",
                     "LookoutVersions"]
    assert lookout.logger.name == "kestrun.cli.commands.version.lookout"
    assert LookoutVersions.__doc__ == (
        "\n    Command to check the latest version of a list of packages\n    ")
    assert LookoutVersions.PYPI_CMD == "pip index versions %s"
    pattern = LookoutVersions.CMD_OUTPUT_PATTERN
    assert (pattern.pattern, pattern.flags) == (r".*Available versions\: (?P<versions>.*)", 32)
    assert LookoutVersions.get_all_available_versions.__doc__.startswith(
        "Get all available version of all packages")
    assert LookoutVersions.get_latest_version.__doc__.startswith(
        "Get the latest version of all packages")


@pytest.mark.parametrize("output,expected", [
    ("pkg (2.0)\nAvailable versions: 2.0, 1.9, 1.8\n", ["2.0", "1.9", "1.8"]),
    ("noise\r\nAvailable versions: 3.0\r\nAvailable versions: 9.9\n", ["3.0"]),
    ("x Available versions: 1, Available versions: 2.0, 1.0\rtail", ["2.0", "1.0"]),
    ("Available versions: \n", [""]),
    ("Available versions:2.0\n", None),
    ("pkg (2.0)\n", None),
    ("", None),
])
def test_versions_line(stand_in, caplog, output, expected):
    stand_in.script(versions={"pkg": output})
    with caplog.at_level(logging.DEBUG, logger=lookout.logger.name):
        assert LookoutVersions.get_all_available_versions(["pkg"]) == {"pkg": expected}
    debug = [r.getMessage() for r in caplog.records]
    assert debug == ([] if expected is not None else ["No matching distribution found for pkg"])


def test_process_package_without_store_makes_one(stand_in):
    stand_in.script(versions={"there": "Available versions: 1.0\n"})
    assert LookoutVersions._process_package("key", "pip index versions there") == {
        "key": ["1.0"]}
    assert LookoutVersions._process_package("key", "pip index versions gone") == {}
    store = {"kept": 1}
    assert LookoutVersions._process_package("key", "true", store) is store
    assert store == {"kept": 1, "key": None}


def test_failed_queries_and_repeated_names(stand_in, monkeypatch):
    escaped = []
    monkeypatch.setattr(threading, "excepthook", lambda hook: escaped.append(hook.exc_type))
    stand_in.script(versions={"good": "Available versions: 1.0\n",
                              "bad": "Available versions: \xff\n"})
    result = LookoutVersions.get_all_available_versions(["good", "bad", "good", "gone"])
    assert result == {"good": ["1.0"]}
    assert escaped == [UnicodeDecodeError]
    assert [c[:3] for c in stand_in.calls()].count(["pip", "index", "versions"]) == 4
    assert LookoutVersions.get_all_available_versions([]) == {}
    assert LookoutVersions.get_latest_version(iter(())) == {}


def test_pre_switch_ends_every_query(stand_in):
    stand_in.script(versions={"a": "Available versions: 2.0rc1, 1.0\n"})
    assert LookoutVersions.get_latest_version(["a", "b"], pre=True) == {"a": "2.0rc1"}
    assert sorted(stand_in.calls()) == [["pip", "index", "versions", "a", "--pre"],
                                        ["pip", "index", "versions", "b", "--pre"]]


def test_failed_query_leaves_no_entry_and_says_why(stand_in, caplog):
    stand_in.script(versions={"a": "Available versions: 1.0\n"}, status={"index": 1})
    with caplog.at_level(logging.DEBUG, logger=lookout.logger.name):
        assert LookoutVersions.get_all_available_versions(["a", "b"]) == {}
    assert sorted(r.getMessage() for r in caplog.records) == [
        "The query for a failed with exit status 1", "The query for b failed with exit status 1"]


@pytest.mark.parametrize("version,expected", [
    (None, "2.0"), ("", "2.0"), ("1.9", "1.9"), ("1", "1.9"), ("3", None),
    (Version("1.9"), "1.9"), ("21.1", "21.1.0rc1"), (Version("21.1.0"), "21.1.0rc1"),
    ("21", "21.10"), ("21.", "21.10"), ("2", "2.0"), ("21.1.0rc", "21.1.0rc1"),
])
def test_latest_version_on_the_requested_release_line(stand_in, version, expected):
    stand_in.script(versions={"a": "Available versions: 2.0, 1.9, 1.8, 21.10, 21.1.0rc1\n",
                              "none": ""})
    result = LookoutVersions.get_latest_version(["a", "none"], version)
    assert result == {"a": expected, "none": None}


def test_release_line_is_not_a_text_prefix(stand_in):
    stand_in.script(versions={"a": "Available versions: 21.12, 21.10.0, 21.1.post1, 21.1\n",
                              "b": "Available versions: 21.10.0, 21.1.5\n"})
    assert LookoutVersions.get_latest_version(["a", "b"], "21.1") == {"a": "21.1.post1",
                                                                      "b": "21.1.5"}


def test_latest_version_of_a_number_fails_after_the_queries(stand_in):
    stand_in.script(versions={"a": "Available versions: 1.0\n"})
    with pytest.raises(TypeError):
        LookoutVersions.get_latest_version(["a"], version=1)
    assert LookoutVersions.get_latest_version(["none"], version=1) == {}


def test_class_attributes_are_read_through_the_class(stand_in):
    import re

    class Derived(LookoutVersions):
        PYPI_CMD = "pip index versions %s --derived"
        CMD_OUTPUT_PATTERN = re.compile(r"Releases: (?P<versions>.*)")

    stand_in.script(versions={"a": "Releases: 5.0, 4.0\nAvailable versions: 1.0\n"})
    assert Derived.get_latest_version(["a"], pre=True) == {"a": "5.0"}
    assert stand_in.calls() == [["pip", "index", "versions", "a", "--derived", "--pre"]]


def test_hostile_names_reach_the_installer_as_one_word(stand_in):
    stand_in.script(versions={name: "Available versions: 1.0\n" for name in HOSTILE})
    result = LookoutVersions.get_all_available_versions(HOSTILE)
    assert result == {name: ["1.0"] for name in HOSTILE}
    assert sorted(c[3] for c in stand_in.calls()) == sorted(HOSTILE)
    assert os.listdir(".") == []


@pytest.mark.parametrize("directory", ["plain-env", "we ird 'env' $(touch MARK) `touch MARK`;"])
def test_queries_run_inside_the_given_environment(stand_in, tmp_path, directory):
    root, inside = fake_venv(tmp_path / directory)
    inside.script(versions={"a b": "Available versions: 2.0\n"})
    for venv in (str(root), str(root) + "/"):
        assert LookoutVersions.get_latest_version(["a b"], venv=venv) == {"a b": "2.0"}
    assert inside.calls() == [["pip", "index", "versions", "a b"]] * 2
    assert stand_in.calls() == []
    for venv in (None, ""):
        assert LookoutVersions.get_latest_version(["a b"], venv=venv) == {}
    assert len(stand_in.calls()) == 2
    assert os.listdir(".") == [] and not list(tmp_path.rglob("MARK"))


def test_an_environment_without_its_own_installer_is_refused(tmp_path, monkeypatch):
    outside = StandIn(tmp_path / "outside")
    monkeypatch.setenv("PATH", outside.env()["PATH"])
    own_scripts(monkeypatch, tmp_path / "no-scripts")
    (tmp_path / "env" / "bin").mkdir(parents=True)
    for venv in (None, str(tmp_path / "env")):
        with pytest.raises(Exception, match="has no installer of its own") as info:
            LookoutVersions.get_all_available_versions(["a", "b"], venv=venv)
        assert type(info.value) is Exception
    with pytest.raises(Exception, match="has no installer of its own"):
        LookoutVersions._process_package("a", "pip index versions a")
    assert outside.calls() == []


def test_an_interrupt_stops_the_running_queries(tmp_path):
    code = textwrap.dedent(f"""
        from kestrun.cli.commands.version.lookout import LookoutVersions
        class Slow(LookoutVersions):
            PYPI_CMD = "echo $$ > {tmp_path}/pid.%s; exec sleep 60"
        try:
            Slow.get_all_available_versions(["a", "b", "c"])
        except KeyboardInterrupt:
            print("interrupted")
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    pids = [tmp_path / f"pid.{name}" for name in "abc"]
    deadline = time.monotonic() + 30
    while not all(p.exists() and p.read_text().strip() for p in pids):
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.05)
    start = time.monotonic()
    child.send_signal(signal.SIGINT)
    assert child.communicate(timeout=30)[0] == "interrupted\n"
    assert time.monotonic() - start < 5
    deadline = time.monotonic() + 5
    while any(running(int(pid.read_text())) for pid in pids):
        assert time.monotonic() < deadline, "a query's child outlived the call"
        time.sleep(0.05)


def test_real_installer_against_the_local_index(package_index, monkeypatch):
    for name in [n for n in os.environ if n.startswith("PIP_")]:
        monkeypatch.delenv(name)
    for name, value in index_env(package_index.url).items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("PATH", "/nonexistent")  # the own installer needs no PATH
    found = LookoutVersions.get_all_available_versions(["kestrun", "kestrun.unknown"])
    assert found == {"kestrun": [NEWEST, "21.1.5", "21.1.0", "19.7.3", "19.6"]}
    assert LookoutVersions.get_latest_version(["kestrun"], pre=True) == {"kestrun": RELEASES[-1]}
    assert LookoutVersions.get_latest_version(["kestrun"], version="21.1") == {"kestrun": "21.1.5"}
    monkeypatch.setenv("PIP_INDEX_URL", closed_port_url())
    assert LookoutVersions.get_latest_version(["kestrun"]) == {}


_PIECES = [b"Available versions: ", b"Available versions:", b"1.0", b", ", b"2.0rc1", b"\r",
           b"\n", b"\r\n", b"x ", b"\xff", "\u00e9".encode()]


def _versions_oracle(output):
    for line in output.splitlines():
        found = LookoutVersions.CMD_OUTPUT_PATTERN.match(line.decode("utf-8"))
        if found:
            return found.group("versions").split(", ")
    return None


@settings(max_examples=40, deadline=None)
@given(st.lists(st.sampled_from(_PIECES), max_size=12).map(b"".join))
def test_any_output_gives_what_the_pattern_gives(output):
    with tempfile.NamedTemporaryFile() as handle:
        handle.write(output)
        handle.flush()
        try:
            expected = {"p": _versions_oracle(output)}
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                LookoutVersions._process_package("p", "cat " + handle.name)
        else:
            assert LookoutVersions._process_package("p", "cat " + handle.name) == expected
