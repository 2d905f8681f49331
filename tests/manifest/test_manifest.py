"""kestrun.manifest.manifest: load and validate_arguments."""
import pytest

import kestrun.manifest.manifest as manifest_module
from kestrun.datastructures import NestedAttrDict
from kestrun.manifest.schema import manifest_schema
from kestrun.utils.yaml.loader import Loader, LoaderError

MESSAGE = " argument may only contain a single key value pair"


def test_module_attributes_in_order():
    names = [n for n in vars(manifest_module) if not n.startswith("__")]
    assert names[:7] == ["logging", "NestedAttrDict", "Loader", "manifest_schema", "logger",
                         "SUPPORTED_SCHEMA_VERSIONS", "validate_arguments"]
    assert names[7] == "load"
    assert (manifest_module.Loader, manifest_module.NestedAttrDict) == (Loader, NestedAttrDict)
    assert manifest_module.manifest_schema is manifest_schema
    assert manifest_module.SUPPORTED_SCHEMA_VERSIONS == [1]
    assert manifest_module.logger.name == "kestrun.manifest.manifest"


def test_load_hands_the_module_attributes_to_the_loader_at_call_time(monkeypatch):
    calls = []

    class FakeLoader:
        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))

        def load(self, *args):
            calls.append(("load", args))
            return {"arguments": [{"a": 1}]}

    class FakeDict(dict):
        def __init__(self, *args):
            calls.append(("dict", args))
            super().__init__(*args)

    schema, versions = object(), [7]
    monkeypatch.setattr(manifest_module, "Loader", FakeLoader)
    monkeypatch.setattr(manifest_module, "NestedAttrDict", FakeDict)
    monkeypatch.setattr(manifest_module, "manifest_schema", schema)
    monkeypatch.setattr(manifest_module, "SUPPORTED_SCHEMA_VERSIONS", versions)
    monkeypatch.setattr(manifest_module, "validate_arguments",
                        lambda arguments: calls.append(("validate", arguments)))

    result = manifest_module.load(manifest="job.tem")

    assert type(result) is FakeDict
    init, load, wrap, validate = calls
    assert init == ("init", (), {"schema": schema, "supported_schema_versions": versions,
                                 "enable_extensions": True})
    assert init[2]["supported_schema_versions"] is versions
    assert load == ("load", ("job.tem",))
    assert wrap == ("dict", ({"arguments": [{"a": 1}]},))
    assert validate == ("validate", [{"a": 1}])


@pytest.mark.parametrize("arguments", [
    None,                                  # no key: the check sees an empty mapping
    {"a": 1, "b": 2, "c": [1, 2]},         # the mapping form is not examined
    [{"a": 1}, "--flag", 3, [1, 2], {"b": None}],
])
def test_load_accepts(tmp_path, arguments):
    text = "schema_version: 1\ntype: python\n"
    if arguments is not None:
        text += "arguments: {!r}\n".format(arguments).replace("None", "null")
    path = tmp_path / "job.tem"
    path.write_text(text)
    manifest = manifest_module.load(str(path))
    assert isinstance(manifest, NestedAttrDict)
    assert manifest.type == "python"
    manifest.update({"SAVE_JOB_JSON": "x"})
    assert manifest["SAVE_JOB_JSON"] == "x"


@pytest.mark.parametrize("arguments, first", [
    ("[{a: 1, b: 2}]", "{'a': 1, 'b': 2}"),
    ("[{}]", "{}"),
    ("[{a: 1}, x, {b: 1, c: 2}, {}]", "{'b': 1, 'c': 2}"),
])
def test_load_rejects_argument_mappings_without_exactly_one_key(arguments, first):
    with pytest.raises(ValueError) as caught:
        manifest_module.load("schema_version: 1\narguments: {}\n".format(arguments))
    assert str(caught.value) == first + MESSAGE


def test_load_lets_loader_failures_through(tmp_path):
    with pytest.raises(LoaderError):
        manifest_module.load("schema_version: 2\n")
    with pytest.raises(OSError):
        manifest_module.load(str(tmp_path / "missing.tem"))


class Items(list):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize("arguments, error", [
    (({"a": 1, "b": 2},), None),           # a tuple is no list
    ("text", None),
    ({"a": 1, "b": 2}, None),
    (Items([Mapping(a=1, b=2)]), "{'a': 1, 'b': 2}"),
    ([Mapping(a=1)], None),
])
def test_validate_arguments(arguments, error):
    if error is None:
        assert manifest_module.validate_arguments(arguments=arguments) is None
    else:
        with pytest.raises(ValueError, match="^" + error + MESSAGE + "$"):
            manifest_module.validate_arguments(arguments)


@pytest.mark.parametrize("call", [lambda f: f(), lambda f: f(1, 2), lambda f: f(x=1)])
def test_functions_take_exactly_one_argument(call):
    for function in (manifest_module.load, manifest_module.validate_arguments):
        with pytest.raises(TypeError):
            call(function)
