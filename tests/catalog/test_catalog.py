import pytest

import kestrun.catalog as catalog

REQUIRED_HEAD = ["kestrun", "kestrun.talvex", "kestrun.trelis"]
LISTS = [
    # function, length, first, last, doc
    (catalog.get_required_packages, 25, "kestrun", "tavrel.plugins",
     "Return list of package names required to install Kestrun"),
    (catalog.get_lumora_legacy_packages, 17, "lumora", "lumora.flowmill",
     "Return list of package names required to install old versions of Kestrun"),
    (catalog.get_optional_packages, 6, "webport", "kestrun.contrib",
     "Return list of optional package names that may be required to install kestrun"),
]


def test_is_a_compiled_module():
    assert catalog.__file__.endswith(".so")
    assert catalog.__doc__ == " This module contains information regarding kestrun packages "


@pytest.mark.parametrize("fn,length,first,last,doc", LISTS)
def test_lists(fn, length, first, last, doc):
    names = fn()
    assert type(names) is list and len(names) == length == len(set(names))
    assert (names[0], names[-1]) == (first, last)
    assert all(type(n) is str for n in names)
    assert fn.__doc__ == doc


@pytest.mark.parametrize("fn", [entry[0] for entry in LISTS])
def test_every_call_builds_a_new_list(fn):
    first = fn()
    expected = list(first)
    first.append("intruder")
    first[0] = "changed"
    second = fn()
    assert second == expected and second is not first


@pytest.mark.parametrize("fn", [entry[0] for entry in LISTS])
@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_arguments_are_refused(fn, args, kwargs):
    with pytest.raises(TypeError):
        fn(*args, **kwargs)


def test_overlaps_and_toolkit_members():
    required = catalog.get_required_packages()
    legacy = catalog.get_lumora_legacy_packages()
    optional = catalog.get_optional_packages()
    assert required[:3] == REQUIRED_HEAD
    assert set(required) & set(legacy) == {
        "lumora", "lumora.libs.conf", "lumora.libs.shuttleutils", "lumora.libs.ops",
        "lumora.libs.parser", "lumora.libs.sdk", "lumora.flowmill"}
    assert set(legacy) & set(optional) == {"lumora.flowmill", "lumora.telemetry"}
    assert not [n for n in legacy if n.startswith("kestrun")]
    assert [n for n in optional if n.startswith("kestrun")] == ["kestrun.contrib"]
