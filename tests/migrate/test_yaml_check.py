"""The YAML file check (check_yaml): findings, filters by os, bad input."""
import pytest

import kestrun.cli.commands.migrate.abstract as abstract
from check_harness import file_check, message_lines
from migrate_tables import load_table  # noqa: F401  (fixture)

# m1 sits under two platforms of one os, m2 under two platforms of two other oss.
TABLE = """pid,os,platform,model
P-1,ardo,traffo,m1
P-2,ardo,sindo,m1
P-3,pelmo,quarrix,m2
P-4,ventoz,merlo,m2
"""


@pytest.fixture
def check(load_table, tmp_path, caplog):
    load_table(TABLE)
    return file_check("check_yaml", tmp_path / "bed.yaml", caplog)


def finding(check, content):
    return message_lines(check, content, check.path + ":")


@pytest.mark.parametrize("content, lines", [
    ("groups:\n  g1:\n    platforms: [ap, m1, nope, ardo, traffo, TRAFFO, quarrix]\n", [
        "    groups.g1.platforms: ap -> wox7k",
        "    groups.g1.platforms: m1 -> traffo or sindo",
        "    groups.g1.platforms: Ensure nope is a valid platform",
        "    groups.g1.platforms: TRAFFO -> traffo"]),
    # A group line offers every platform of the model, whatever os its devices have.
    ("groups:\n  g:\n    platforms: [m2]\n  skipped: {platforms: m2}\n  empty: {}\n",
     ["    groups.g.platforms: m2 -> quarrix or merlo"]),
    ("devices:\n  d: {os: ardo, platform: m1}\n",
     ["    devices.d.platform: m1 -> traffo or sindo", "    devices.d.model: m1"]),
    ("devices:\n  d: {os: pelmo, platform: m2, model: big}\n",
     ["    devices.d.platform: m2 -> quarrix", "    devices.d.model: big -> m2"]),
    ("devices:\n  d: {os: linux, platform: m1}\n",
     ["    devices.d.platform: Ensure m1 is a valid linux platform"]),
    ("devices:\n  d: {platform: m1}\n",
     ["    devices.d.platform: Ensure m1 is a valid unknown_os platform"]),
    ("devices:\n  d: {platform: P-3}\n", [
        "    devices.d.platform: P-3 -> quarrix", "    devices.d.model: m2",
        "    devices.d.pid: P-3"]),
    ("devices:\n  d: {platform: W7755_CL}\n", [
        "    devices.d.platform: W7755_CL -> wox7k", "    devices.d.model: w7755",
        "    devices.d.model: w7755cl"]),
    ("devices:\n  d: {platform: ap, model: w7155ap}\n",
     ["    devices.d.platform: ap -> wox7k", "    devices.d.model: w7155ap -> w7155ap"]),
    ("devices:\n  d: {os: ardo, platform: sindo}\n  n: {platform: nope}\n  plain: 3\n"
     "  off: {platform: '', model: m1}\n  none: {model: m1}\n",
     ["    devices.n.platform: Ensure nope is a valid unknown_os platform"]),
    ("devices:\n  d: {platform: " + "x" * 1_000_000 + "}\n",
     ["    devices.d.platform: Ensure " + "x" * 1_000_000 + " is a valid unknown_os platform"]),
    # Group lines come first, whatever the order of the document.
    ("devices:\n  d: {platform: Sindo}\ngroups:\n  g: {platforms: [Traffo]}\n", [
        "    groups.g.platforms: Traffo -> traffo", "    devices.d.platform: Sindo -> sindo"]),
])
def test_findings(check, content, lines):
    assert finding(check, content) == lines


@pytest.mark.parametrize("content", [
    "", "- a\n- b\n", "just text\n", "other: {platform: nope}\n",
    "groups: {}\ndevices: {}\n", "groups:\n  g: {platforms: [traffo, ardo]}\n",
])
def test_nothing_to_report(check, content):
    assert check(content) == ([], [])


@pytest.mark.parametrize("content", [
    "groups:\n  g: {platforms: [nope]}\ndevices:\n",  # null devices
    "groups:\ndevices:\n  d: {platform: nope}\n",    # null groups
    "groups:\n  g: 3\n",
    "groups:\n  g: {platforms: [nope, 7]}\n",
    "devices:\n  d: {os: [a], platform: m1}\n",
])
def test_unexpected_forms_are_logged_without_a_message(check, content):
    assert check(content) == ([], [check.path + ": Exception processing file"])


@pytest.mark.parametrize("content", [None, b"a: [unclosed\n", b"devices: \xff\xfe\n"])
def test_unloadable_files(check, content):
    # None: the file does not exist.
    assert check(content) == ([check.path + ": Could not load yaml file"], [])


def test_a_directory_named_like_a_yaml_file(check, tmp_path):
    (tmp_path / "bed.yaml").mkdir()
    assert check(None) == ([check.path + ": Could not load yaml file"], [])


class ReadsAllThenFails:
    def load(self, stream):
        stream.read()
        raise ValueError("schema says no")


def test_fallback_reads_the_file_from_its_start(check, monkeypatch):
    monkeypatch.setattr(abstract, "Loader", ReadsAllThenFails)
    assert finding(check, "devices:\n  d: {platform: nope}\n") == [
        "    devices.d.platform: Ensure nope is a valid unknown_os platform"]


def test_module_attributes_are_read_at_call_time(check, monkeypatch):
    monkeypatch.setattr(abstract, "compute_tokens", lambda value: {"platform": value.upper()})
    assert finding(check, "groups:\n  g: {platforms: [x]}\n") == [
        "    groups.g.platforms: x -> X"]
