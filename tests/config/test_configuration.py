"""kestrun.configuration: the sources it hands on, what it logs, and what importing it gives."""
import json
import os
import subprocess
import textwrap

import pytest
from harness import dist_info, run_python

SERVER_CONFIG = "/etc/kestrun.conf"

# The installer held back (on_import only records it) and Configuration replaced by a
# recorder, so that each `install(*argv)` runs the installer once and shows what it did.
INSTALLER = """
import json, logging, os, sys
import kestrun.utils.import_utils as import_utils

DATA = json.loads(sys.argv[1])
handed = []
def deferred(*args, **kwargs):
    handed.append((args, kwargs))
    return args[0]
import_utils.on_import = deferred
import kestrun.configuration as module

class Recorder:
    calls = []
    entry_points = []
    files = []
    def __init__(self, *args, **kwargs):
        Recorder.calls.append(["Configuration", list(args), kwargs])
    def load_entrypoint(self, *args, **kwargs):
        Recorder.calls.append(["load_entrypoint", list(args), kwargs])
        return Recorder.entry_points
    def load_cfgs(self, *args, **kwargs):
        Recorder.calls.append(["load_cfgs", list(args), kwargs])
        return Recorder.files
original_configuration = module.Configuration
module.Configuration = Recorder

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])
module.logger.addHandler(Keep())
module.logger.setLevel(logging.DEBUG)

def install(*argv):
    del records[:], Recorder.calls[:]
    sys.argv = ["prog", *argv]
    module._install()
    assert sys.argv == ["prog", *argv]
    return sys.modules["kestrun.configuration"]
"""


def run_installer(code, tmp_path, data=None):
    """Run `code` after INSTALLER in a fresh interpreter; `data` arrives as DATA."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {"HOME": str(home), "KESTRUN_CONFIGURATION": "/at/load/time.conf"}
    result = run_python(INSTALLER + textwrap.dedent(code), env=env, args=[json.dumps(data)])
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_module_attributes_are_fixed_at_load(tmp_path):
    out = run_installer("""
        import kestrun.datastructures, argparse
        print(json.dumps({
            "names": [name for name in vars(module) if not name.startswith("__")],
            "modules": [module.os is os, module.sys is sys, module.logging is logging,
                        module.argparse is argparse],
            "configuration": original_configuration is kestrun.datastructures.Configuration,
            "on_import": module.on_import is deferred,
            "handed": [len(handed), len(handed[0][0]), handed[0][1],
                       module._install is handed[0][0][0]],
            "logger": module.logger.name,
            "constants": [module.GLOBAL_ENTRYPOINT, module.SERVER_CONFIG, module.GLOBAL_CONFIG,
                          module.USER_CONFIG, module.ENV_CONFIG],
            "prefix": sys.prefix,
        }))
        """, tmp_path)
    assert out["names"] == ["os", "sys", "logging", "argparse", "Configuration", "on_import",
                            "logger", "GLOBAL_ENTRYPOINT", "SERVER_CONFIG", "GLOBAL_CONFIG",
                            "USER_CONFIG", "ENV_CONFIG", "_install"]
    assert out["modules"] == [True] * 4 and out["configuration"] and out["on_import"]
    # on_import is applied bare, to the installer alone, and what it gives back is _install.
    assert out["handed"] == [1, 1, {}, True]
    assert out["logger"] == "kestrun.configuration"
    assert out["constants"] == [
        "kestrun.configuration", SERVER_CONFIG, os.path.join(out["prefix"], "kestrun.conf"),
        str(tmp_path / "home" / ".kestrun" / "kestrun.conf"), "/at/load/time.conf"]


def test_option_forms_and_the_five_paths(tmp_path):
    conf = tmp_path / "option.conf"
    conf.write_text("a: 1\n")
    missing = str(tmp_path / "missing.conf")
    warning = "kestrun configuration file {} is not accessible, and will not be loaded."
    F = str(conf)
    cases = [
        ([], "", []),
        (["--kestrun-configuration", F], F, []),
        (["--kestrun-configuration=" + F], F, []),
        (["-kestrun_configuration", F], F, []),
        (["--kestrun-conf", F], F, []),
        (["-k", F], F, []),
        (["job.tem", "-h", "--help", "--profile", "dev", "-v", "--", "x"], "", []),
        (["--kestrun-configuration", missing, "-kestrun_configuration", F], F, []),
        (["--kestrun-configuration", F, "--kestrun-configuration", missing], missing,
         [["WARNING", warning.format(missing)]]),
        (["--kestrun-configuration", str(tmp_path)], str(tmp_path),
         [["WARNING", warning.format(tmp_path)]]),
    ]
    # The variable and the home directory count as they were when the module loaded.
    out = run_installer("""
        os.environ["KESTRUN_CONFIGURATION"] = "/changed/later.conf"
        os.environ["HOME"] = "/changed/home"
        results = []
        for argv in DATA:
            first, second = install(*argv), install(*argv)
            results.append([list(Recorder.calls), list(records), first is not second,
                            type(first) is Recorder])
        print(json.dumps({"results": results, "prefix_file": module.GLOBAL_CONFIG}))
        """, tmp_path, [argv for argv, _, _ in cases])
    user = str(tmp_path / "home" / ".kestrun" / "kestrun.conf")
    for (argv, fifth, warnings), (calls, records, fresh, replaced) in zip(cases, out["results"]):
        assert calls == [
            ["Configuration", [], {}],
            ["load_entrypoint", ["kestrun.configuration"], {}],
            ["load_cfgs", [SERVER_CONFIG, out["prefix_file"], user, "/at/load/time.conf", fifth],
             {}],
        ], argv
        assert records == warnings, argv
        assert fresh and replaced, argv


@pytest.mark.parametrize("entry_points, files, lines", [
    ([], [], []),
    ([("cfgplug 1.0", "base = cfgplug:BASE")], ["/home/u/.kestrun/kestrun.conf"],
     ["Loaded Kestrun configuration from:", "  - ep cfgplug 1.0 base = cfgplug:BASE",
      "  - file /home/u/.kestrun/kestrun.conf"]),
    ([("D", "E1"), ("D", "E2")], [],
     ["Loaded Kestrun configuration from:", "  - ep D E1", "  - ep D E2"]),
    ([], ["100%.conf", ("a", "b")],
     ["Loaded Kestrun configuration from:", "  - file 100%.conf", "  - file ('a', 'b')"]),
])
def test_debug_records_name_what_was_loaded(tmp_path, entry_points, files, lines):
    out = run_installer("""
        class EntryPoint:
            def __init__(self, dist, text):
                self.dist, self.text = dist, text
            def __str__(self):
                return self.text
        Recorder.entry_points = [EntryPoint(*ep) for ep in DATA[0]]
        Recorder.files = [tuple(f) if isinstance(f, list) else f for f in DATA[1]]
        install()
        print(json.dumps(records))
        """, tmp_path, [entry_points, files])
    assert out == [["DEBUG", line] for line in lines]


def test_installer_takes_no_arguments(tmp_path):
    out = run_installer("""
        errors = []
        for args, kwargs in [((1,), {}), ((), {"x": 1}), ((None,), {"argv": []})]:
            try:
                module._install(*args, **kwargs)
            except TypeError:
                errors.append("TypeError")
        print(json.dumps([errors, Recorder.calls, sys.modules["kestrun.configuration"] is module]))
        """, tmp_path)
    assert out == [["TypeError"] * 3, [], True]


@pytest.mark.parametrize("failing", ["__init__", "load_entrypoint", "load_cfgs", "on_import"])
def test_import_time_errors_reach_the_importer_unchanged(failing):
    result = run_python("""
        import sys
        import kestrun.datastructures, kestrun.utils.import_utils as import_utils
        class DiskOnFire(RuntimeError):
            pass
        def fail(*args, **kwargs):
            raise DiskOnFire("disk on fire")
        failing = sys.argv[1]
        if failing == "on_import":
            import_utils.on_import = fail
        else:
            class Failing(kestrun.datastructures.Configuration):
                pass
            setattr(Failing, failing, fail)
            kestrun.datastructures.Configuration = Failing
        try:
            import kestrun.configuration
        except BaseException as error:
            print(type(error).__name__, error, error.__cause__, error.__context__,
                  "kestrun.configuration" in sys.modules)
        """, args=[failing])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["DiskOnFire", "disk", "on", "fire", "None", "None", "False"]


@pytest.mark.parametrize("argv", [["job.tem", "--kestrun-configuration"],
                                  ["-kestrun_configuration"]])
def test_option_without_value_ends_with_usage(argv):
    result = run_python("""
        import sys
        try:
            import kestrun.configuration
        except SystemExit as error:
            print(error.code, "kestrun.configuration" in sys.modules)
            raise
        """, args=argv)
    assert result.returncode == 2
    assert result.stdout.split() == ["2", "False"]
    assert result.stderr.splitlines() == [
        "usage: -c [--kestrun-configuration KESTRUN_CONFIGURATION]",
        "-c: error: argument --kestrun-configuration/-kestrun_configuration: expected one argument",
    ]


@pytest.mark.parametrize("statement, name", [
    ("import kestrun.configuration; cfg = kestrun.configuration", "cfg"),
    ("from kestrun import configuration", "configuration"),
    ("import kestrun.configuration as cfg", "cfg"),
    ("import importlib; cfg = importlib.import_module('kestrun.configuration')", "cfg"),
])
def test_importing_gives_the_configuration_object(tmp_path, statement, name):
    (tmp_path / ".kestrun").mkdir()
    (tmp_path / ".kestrun" / "kestrun.conf").write_text("owner: me\n")
    result = run_python(statement + textwrap.dedent("""
        import json, sys
        import kestrun
        got = globals()[sys.argv[1]]
        print(json.dumps([type(got).__name__, got is sys.modules["kestrun.configuration"],
                          got is kestrun.configuration, got]))
        """), env={"HOME": str(tmp_path), "KESTRUN_CONFIGURATION": ""}, args=[name])
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ["Configuration", True, True, {"owner": "me"}]


def test_nothing_to_load_logs_nothing(tmp_path):
    if os.path.exists(SERVER_CONFIG):
        pytest.skip(SERVER_CONFIG + " exists on this machine")
    result = run_python("""
        import json, logging, sys
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s %(message)s")
        import kestrun.configuration as cfg
        print(json.dumps(cfg))
        """, env={"HOME": str(tmp_path), "KESTRUN_CONFIGURATION": ""})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["{}"]


@pytest.fixture
def prefix_file(throwaway_venv):
    path = throwaway_venv / "kestrun.conf"
    yield path
    path.unlink(missing_ok=True)


def test_real_sources_in_precedence_order(tmp_path, throwaway_venv, prefix_file):
    if os.path.exists(SERVER_CONFIG):
        pytest.skip(SERVER_CONFIG + " exists on this machine")
    site = dist_info(tmp_path / "site", "cfgplug",
                     entry_points={"kestrun.configuration": {"base": "cfgplug:BASE"}},
                     modules={"cfgplug.py": "BASE = {'a': 'ep', 'b': 'ep', 'c': 'ep', "
                                            "'d': 'ep', 'e': 'ep', 'nested': {'ep': 1}}\n"})
    home = tmp_path / "home"
    (home / ".kestrun").mkdir(parents=True)
    user_file = home / ".kestrun" / "kestrun.conf"
    env_file = tmp_path / "env.conf"
    option_file = tmp_path / "option.conf"
    # Each later source sets one key fewer, so every key shows who won it.
    prefix_file.write_text("{a: prefix, b: prefix, c: prefix, d: prefix, nested: {prefix: 1}}\n")
    user_file.write_text("{a: user, b: user, c: user, nested: {user: 1}}\n")
    env_file.write_text("{a: env, b: env, nested: {env: 1}}\n")
    option_file.write_text("{a: option, nested: {option: 1}}\n")
    code = textwrap.dedent("""
        import json, logging, sys
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(name)s|%(message)s")
        import kestrun.configuration as cfg
        print(json.dumps(cfg))
        """)
    env = dict(os.environ, HOME=str(home), PYTHONPATH=str(site),
               KESTRUN_CONFIGURATION=str(env_file))
    result = subprocess.run(
        [str(throwaway_venv / "bin" / "python"), "-c", code, "--kestrun-configuration",
         str(option_file)], env=env, capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    *logged, dumped = result.stdout.splitlines()
    assert json.loads(dumped) == {
        "a": "option", "b": "env", "c": "user", "d": "prefix", "e": "ep",
        "nested": {"ep": 1, "prefix": 1, "user": 1, "env": 1, "option": 1}}
    assert logged == ["kestrun.configuration|" + line for line in [
        "Loaded Kestrun configuration from:", "  - ep cfgplug 1.0 base = cfgplug:BASE",
        "  - file " + str(prefix_file), "  - file " + str(user_file),
        "  - file " + str(env_file), "  - file " + str(option_file)]]


@pytest.mark.parametrize("content, reason", [
    ("a: [1, 2\n", "is not valid YAML"),
    ("- just\n- a list\n", "must hold a mapping, not list"),
])
def test_broken_file_fails_the_import_naming_it(tmp_path, content, reason):
    broken = tmp_path / "broken.conf"
    broken.write_text(content)
    result = run_python("import kestrun.configuration",
                        env={"HOME": str(tmp_path), "KESTRUN_CONFIGURATION": str(broken)})
    assert result.returncode == 1
    error = f"kestrun.datastructures.ConfigurationError: configuration file {broken} {reason}"
    assert error in result.stderr


def test_hostile_collaborators_raise_and_never_crash(tmp_path):
    # Each case swaps one thing the installer reads for something that misbehaves; every one
    # must end in a Python exception, and the registry entry must stay the module.
    out = run_installer("""
        import argparse, types
        class Boom(Exception):
            pass
        def boom(*args, **kwargs):
            raise Boom()
        class Falsy:
            def __bool__(self):
                raise Boom()
        class BadText:
            dist = "d"
            def __str__(self):
                raise Boom()
        class Shrinking(list):
            def __iter__(self):
                self.clear()
                raise Boom()
        class Parser:
            def __init__(self, **kwargs):
                pass
            def add_argument(self, *args, **kwargs):
                pass
            def parse_known_args(self, args):
                return PARSED
        def namespace(value):
            return types.SimpleNamespace(kestrun_configuration=value)
        cases = {
            "argv not a sequence": lambda: setattr(sys, "argv", None),
            "argv of numbers": lambda: (setattr(sys, "argv", ["prog", 1, 2]),
                                        setattr(module, "argparse", argparse)),
            "three results": lambda: globals().update(PARSED=(namespace(""), [], [])),
            "no namespace": lambda: globals().update(PARSED=(object(), [])),
            "value that fails truth": lambda: globals().update(PARSED=(namespace(Falsy()), [])),
            "value that is no path": lambda: globals().update(PARSED=(namespace(3.5), [])),
            "entry points not iterable": lambda: setattr(Recorder, "entry_points", 5),
            "entry point without dist": lambda: setattr(Recorder, "entry_points", [object()]),
            "entry point text fails": lambda: setattr(Recorder, "entry_points", [BadText()]),
            "files that fail truth": lambda: setattr(Recorder, "files", Falsy()),
            "files that shrink": lambda: setattr(Recorder, "files", Shrinking(["a", "b"])),
            "constructor fails": lambda: setattr(Recorder, "__init__", boom),
            "logger missing": lambda: (delattr(module, "logger"),
                                       setattr(Recorder, "files", ["a"])),
        }
        results = {}
        saved = dict(vars(module)), dict(vars(Recorder))
        for name, break_it in cases.items():
            module.argparse = types.SimpleNamespace(ArgumentParser=Parser)
            globals()["PARSED"] = (namespace(""), [])
            sys.argv = ["prog"]
            sys.modules["kestrun.configuration"] = module
            break_it()
            try:
                module._install()
                results[name] = "no error"
            except Exception as error:
                results[name] = type(error).__name__
            results[name] += " " + str(sys.modules["kestrun.configuration"] is module)
            vars(module).update(saved[0])
            for key, value in saved[1].items():
                if not key.startswith("__") or key == "__init__":
                    setattr(Recorder, key, value)
        print(json.dumps(results))
        """, tmp_path)
    assert out == {
        "argv not a sequence": "TypeError True",
        "argv of numbers": "TypeError True",
        "three results": "ValueError True",
        "no namespace": "AttributeError True",
        "value that fails truth": "Boom True",
        "value that is no path": "TypeError True",
        "entry points not iterable": "TypeError True",
        "entry point without dist": "AttributeError True",
        "entry point text fails": "Boom True",
        "files that fail truth": "Boom True",
        "files that shrink": "Boom True",
        "constructor fails": "Boom True",
        "logger missing": "NameError True",
    }
