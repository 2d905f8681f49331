"""The binding layer that every compiled module is made with, seen through several modules:
functions and methods named as Python names them, imports refused in subinterpreters, and
module objects that the collector frees."""
import copy
import importlib
import importlib.util
import inspect
import pickle

import pytest

from harness import run_python

MODULES = [
    "kestrun.catalog", "kestrun.configuration", "kestrun.awesome", "kestrun.manifest.manifest",
    "kestrun.manifest.runtime", "kestrun.cli.formatter", "kestrun.cli.commands.secret",
    "kestrun.cli.commands.validate", "kestrun.cli.commands.version.lookout",
    "kestrun.cli.commands.version.check", "kestrun.cli.commands.version.update",
    "kestrun.cli.commands.migrate.abstract",
]

# module, attribute path, __name__, __qualname__
NAMED = [
    ("kestrun.catalog", "get_required_packages", "get_required_packages",
     "get_required_packages"),
    ("kestrun.manifest.runtime", "main", "main", "main"),
    ("kestrun.manifest.runtime", "ManifestRuntime.main", "main", "ManifestRuntime.main"),
    ("kestrun.cli.formatter", "CustomHelpFormatter.__init__", "__init__",
     "CustomHelpFormatter.__init__"),
    ("kestrun.cli.commands.version.check", "VersionCheckSubCommand.__init__", "__init__",
     "VersionCheckSubCommand.__init__"),
    ("kestrun.cli.commands.version.lookout", "LookoutVersions.get_latest_version",
     "get_latest_version", "LookoutVersions.get_latest_version"),
]


def attribute(module, path):
    value = importlib.import_module(module)
    for name in path.split("."):
        value = inspect.getattr_static(value, name)
    return value.__func__ if isinstance(value, classmethod) else value


@pytest.mark.parametrize("module, path, name, qualname", NAMED)
def test_functions_are_named_as_python_names_them(module, path, name, qualname):
    function = attribute(module, path)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        name, qualname, module)
    assert repr(function).startswith("<function {} at ".format(qualname))


@pytest.mark.parametrize("module, path", [("kestrun.catalog", "get_required_packages"),
                                          ("kestrun.cli.formatter", "CustomHelpFormatter.__init__")])
def test_functions_are_copied_and_pickled_by_reference(module, path):
    function = attribute(module, path)
    assert copy.deepcopy(function) is function
    assert pickle.loads(pickle.dumps(function)) is function


def test_methods_bind_and_report_their_qualified_name():
    from kestrun.cli.formatter import CustomHelpFormatter

    formatter = CustomHelpFormatter("prog")
    bound = formatter._format_action_invocation
    assert bound.__self__ is formatter and bound.__func__ is attribute(
        "kestrun.cli.formatter", "CustomHelpFormatter._format_action_invocation")
    with pytest.raises(TypeError, match=r"^CustomHelpFormatter\._format_action_invocation\(\)"):
        bound(1, 2)


# Each module is loaded from its file, so that no compiled module of its package comes first.
SUBINTERPRETER = """
import importlib.util, sys
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    sys.exit(77)
LOAD = (
    "import importlib.util\\n"
    "spec = importlib.util.spec_from_file_location({{name!r}}, {{path!r}})\\n"
    "spec.loader.exec_module(importlib.util.module_from_spec(spec))\\n")
for name in {modules!r}:
    interpreter = interpreters.create()
    try:
        path = importlib.util.find_spec(name).origin
        interpreters.run_string(interpreter, LOAD.format(name=name, path=path))
    except interpreters.RunFailedError as error:
        print(error)
    interpreters.destroy(interpreter)
import kestrun.catalog
print(kestrun.catalog.get_optional_packages()[0])
"""


def test_import_in_a_subinterpreter_is_refused():
    proc = run_python(SUBINTERPRETER.format(modules=MODULES), timeout=60)
    if proc.returncode == 77:
        pytest.skip("no subinterpreters in this Python")
    assert proc.returncode == 0, proc.stderr
    # From Python 3.12 on, the interpreter refuses such a module itself, in its own words.
    refusals = ["<class 'ImportError'>: {} does not support subinterpreters",
                "<class 'ImportError'>: module {} does not support loading in subinterpreters"]
    lines = proc.stdout.splitlines()
    assert len(lines) == len(MODULES) + 1 and lines[-1] == "webport", proc.stdout
    for name, line in zip(MODULES, lines):
        assert line in [refusal.format(name) for refusal in refusals]


FRESH = """
import gc, importlib.util, weakref

class Probe:
    pass

def fresh(name):
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.probe = Probe()
    return module

probes = []
for name in {modules!r}:
    for _ in range(20):
        probes.append(weakref.ref(fresh(name).probe))
gc.collect()
print(sum(probe() is not None for probe in probes))

# A function outlives its module object as a Python function does: it holds the namespace.
kept = fresh("kestrun.catalog").get_optional_packages
gc.collect()
print(kept()[0])

# A function made while a call runs (a decorator's wrapper) holds the module's values itself:
# it works on once the function that made it is gone.
module = fresh("kestrun.cli.commands.migrate.abstract")
inner = module.except_log(lambda *args: 1 / 0)
del module.except_log, module
gc.collect()
print(inner(None, "gone.yaml"))
"""


def test_fresh_module_objects_are_freed_once_unused():
    # The migrate module keeps values of its own beside its functions (interned names, its own
    # objects by weak reference): they must not keep it alive either.
    modules = ["kestrun.cli.formatter", "kestrun.manifest.manifest",
               "kestrun.cli.commands.version.update", "kestrun.cli.commands.migrate.abstract"]
    proc = run_python(FRESH.format(modules=modules))
    assert proc.stdout.split() == ["0", "webport", "None"], proc.stderr
