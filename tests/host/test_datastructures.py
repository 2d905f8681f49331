"""NestedAttrDict and Configuration."""
import pytest

from harness import dist_info, run_python
from kestrun.datastructures import Configuration, NestedAttrDict


def test_nested_attribute_access_and_updates():
    d = NestedAttrDict({"profiles": {"dev": {"runtime": "local"}}, "items": [{"a": 1}]})
    assert d.profiles.dev.runtime == "local"
    assert isinstance(d["items"][0], NestedAttrDict)
    d.update({"SAVE_JOB_JSON": "/tmp/x"})
    assert d.get("SAVE_JOB_JSON") == "/tmp/x" and "dev" in d.profiles
    assert list(d.profiles.keys()) == ["dev"]
    with pytest.raises(AttributeError):
        d.missing


def test_load_cfgs_merges_in_order_and_skips_absent(tmp_path):
    first = tmp_path / "a.conf"
    first.write_text("log: {level: info, file: a.log}\nname: a\n")
    second = tmp_path / "b.conf"
    second.write_text("log: {level: debug}\n")
    cfg = Configuration()
    loaded = cfg.load_cfgs(str(first), "", str(tmp_path / "none.conf"), str(tmp_path), str(second))
    assert loaded == [str(first), str(second)]
    assert cfg.log == {"level": "debug", "file": "a.log"} and cfg.name == "a"


def test_load_cfgs_refuses_a_non_mapping(tmp_path):
    bad = tmp_path / "bad.conf"
    bad.write_text("- 1\n")
    with pytest.raises(ValueError, match="must hold a mapping"):
        Configuration().load_cfgs(str(bad))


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
