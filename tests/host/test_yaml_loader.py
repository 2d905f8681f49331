"""The toolkit YAML loader: safe YAML only, three kinds of source, schema and version checks."""
import io

import pytest
import yaml

from kestrun.manifest.schema import manifest_schema
from kestrun.utils.yaml import Loader as PackageLoader
from kestrun.utils.yaml.loader import Loader, LoaderError

MANIFEST = "schema_version: 1\ntype: python\nprofiles:\n  dev: {runtime: local}\n"


def test_both_import_paths_give_one_class():
    assert PackageLoader is Loader


def test_sources(tmp_path):
    path = tmp_path / "job.tem"
    path.write_text(MANIFEST)
    expected = yaml.safe_load(MANIFEST)
    assert Loader().load(str(path)) == expected
    assert Loader().load(path) == expected
    assert Loader().load(MANIFEST) == expected
    with open(path) as stream:
        assert Loader().load(stream) == expected


@pytest.mark.parametrize("text", [
    "!!python/object/apply:os.system ['echo hacked']",
    "x: !!python/name:os.system",
])
def test_no_tag_builds_python_objects(text):
    with pytest.raises(yaml.YAMLError):
        Loader().load(text)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        Loader().load(str(tmp_path / "absent.tem"))


def test_env_extension_only_when_enabled(monkeypatch):
    monkeypatch.setenv("KESTRUN_PROBE", "value")
    assert Loader(enable_extensions=True).load("a: !env KESTRUN_PROBE") == {"a": "value"}
    with pytest.raises(yaml.YAMLError):
        Loader().load("a: !env KESTRUN_PROBE")


def manifest_loader():
    return Loader(schema=manifest_schema, supported_schema_versions=[1], enable_extensions=True)


@pytest.mark.parametrize("text,message", [
    ("- a\n- b\n", "document must be a mapping"),
    ("type: python\n", "document is missing the key 'schema_version'"),
    ("schema_version: 2\n", "unsupported schema version 2; supported: 1"),
    ("schema_version: 1\ntype: [a]\n", "'type' must be of type string, not list"),
    ("schema_version: 1\nprofiles: {dev: 3}\n", "'profiles.dev' must be of type mapping"),
    ("schema_version: 1\nruntimes: {r: {type: 5}}\n", "must be of type string, not int"),
    ("schema_version: 1\narguments: text\n", "must be of type sequence or mapping"),
])
def test_manifest_schema_rejections(text, message):
    with pytest.raises(LoaderError, match=None) as info:
        manifest_loader().load(text)
    assert message in str(info.value)


def test_manifest_schema_accepts_a_full_manifest():
    text = MANIFEST + "runtimes:\n  local: {type: system}\narguments:\n  - {--a: 1}\n  - plain\n"
    assert manifest_loader().load(text)["runtimes"] == {"local": {"type": "system"}}


def test_open_file_is_read_from_its_position():
    stream = io.StringIO("ignored: 1\n---\nb: 2\n")
    stream.seek(len("ignored: 1\n---\n"))
    assert Loader().load(stream) == {"b": 2}
