"""NestedAttrDict and Configuration."""
import re

import pytest
from harness import dist_info, run_python

from kestrun.datastructures import Configuration, ConfigurationError, NestedAttrDict


def test_nested_attribute_access_and_updates():
    d = NestedAttrDict({"profiles": {"dev": {"runtime": "local"}}, "items": [{"a": 1}]})
    assert d.profiles.dev.runtime == "local"
    assert isinstance(d["items"][0], NestedAttrDict)
    d.update({"SAVE_JOB_JSON": "/tmp/x"})
    assert d.get("SAVE_JOB_JSON") == "/tmp/x" and "dev" in d.profiles
    assert list(d.profiles.keys()) == ["dev"]
    with pytest.raises(AttributeError):
        _ = d.missing


def test_load_cfgs_merges_in_order_and_skips_absent(tmp_path):
    first = tmp_path / "a.conf"
    first.write_text("log: {level: info, file: a.log}\nname: a\n")
    second = tmp_path / "b.conf"
    second.write_text("log: {level: debug}\n")
    cfg = Configuration()
    loaded = cfg.load_cfgs(str(first), "", str(tmp_path / "none.conf"), str(tmp_path), str(second))
    assert loaded == [str(first), str(second)]
    assert cfg.log == {"level": "debug", "file": "a.log"} and cfg.name == "a"


def test_load_cfgs_takes_empty_files_and_lists_replace(tmp_path):
    base = tmp_path / "base.conf"
    base.write_text("hosts: [a, b]\nlog: {level: info}\n")
    empty = tmp_path / "empty.conf"
    empty.write_text("# nothing set here\n")
    override = tmp_path / "override.conf"
    override.write_bytes("hosts: [c]\nlog: null\nname: caf\u00e9\n".encode("utf-8"))
    cfg = Configuration()
    assert cfg.load_cfgs(str(base), str(empty), str(override)) == [
        str(base), str(empty), str(override)]
    assert cfg == {"hosts": ["c"], "log": None, "name": "caf\u00e9"}


@pytest.mark.parametrize("content, reason", [
    ("key: [unclosed\n", "is not valid YAML"),
    ("a: 1\n  b: 2\n", "is not valid YAML"),
    (b"a: \xff\xfe\x00\n", "is not valid YAML"),
    ("- 1\n", "must hold a mapping, not list"),
    ("just text\n", "must hold a mapping, not str"),
    ("!!python/object:os.system {}\n", "is not valid YAML"),
])
def test_load_cfgs_names_a_broken_file(tmp_path, content, reason):
    bad = tmp_path / "bad.conf"
    if isinstance(content, bytes):
        bad.write_bytes(content)
    else:
        bad.write_text(content)
    good = tmp_path / "good.conf"
    good.write_text("kept: true\n")
    cfg = Configuration()
    with pytest.raises(ConfigurationError, match=re.escape(f"configuration file {bad} {reason}")):
        cfg.load_cfgs(str(good), str(bad))


def test_load_entrypoint(tmp_path):
    dist_info(tmp_path, "cfgplug",
              entry_points={"kestrun.configuration": {"base": "cfgplug:BASE",
                                                      "late": "cfgplug:late"}},
              modules={"cfgplug.py": "BASE = {'a': 1, 'b': {'c': 2}}\n"
                                     "def late():\n    return {'b': {'d': 3}}\n"})
    result = run_python("""
        from kestrun.datastructures import Configuration
        cfg = Configuration()
        eps = cfg.load_entrypoint("kestrun.configuration")
        print(sorted(ep.name for ep in eps), str(eps[0].dist), dict(cfg.b))
        print(Configuration().load_entrypoint("kestrun.no.such.group"))
        """, env={"PYTHONPATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["['base', 'late'] cfgplug 1.0 {'c': 2, 'd': 3}", "[]"]


def test_load_entrypoint_refuses_a_non_mapping(tmp_path):
    dist_info(tmp_path, "badplug",
              entry_points={"kestrun.configuration": {"bad": "badplug:VALUE"}},
              modules={"badplug.py": "VALUE = ['not', 'a', 'mapping']\n"})
    result = run_python("""
        from kestrun.datastructures import Configuration
        Configuration().load_entrypoint("kestrun.configuration")
        """, env={"PYTHONPATH": str(tmp_path)})
    assert "ConfigurationError: configuration entry point 'bad = badplug:VALUE' of badplug 1.0 " \
           "must give a mapping, not list" in result.stderr
