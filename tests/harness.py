"""Test helpers shared by every area: fresh interpreters with fake outside modules, installed
console commands, and a throwaway virtual environment (the fixture is re-exported by conftest).

Import them as `from harness import run_python`: an area's own conftest.py would shadow a
module imported as `conftest`.
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
import venv
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent

_PRELUDE = """
import sys as _sys, types as _types
def _install_fake(_name, _source):
    _mod = _types.ModuleType(_name)
    _mod.__file__ = "<fake %s>" % _name
    if _source is None:
        _mod.__path__ = []
    else:
        exec(compile(_source, _mod.__file__, "exec"), _mod.__dict__)
    _sys.modules[_name] = _mod
    _parent, _, _leaf = _name.rpartition(".")
    if _parent in _sys.modules:
        setattr(_sys.modules[_parent], _leaf, _mod)
"""


def dist_info(site, name, version="1.0", entry_points=None, modules=None):
    """An installed distribution as a dist-info folder in `site` (a directory to put on
    sys.path or PYTHONPATH): its metadata, the entry points it registers
    ({group: {name: "module:attr"}}) and `modules` ({file name: source}) beside it.
    Returns `site`.
    """
    site = Path(site)
    info = site / "{}-{}.dist-info".format(re.sub(r"[-_.]+", "_", name), version)
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version))
    if entry_points:
        (info / "entry_points.txt").write_text("".join(
            "[{}]\n{}\n".format(group, "\n".join("{} = {}".format(*e) for e in eps.items()))
            for group, eps in entry_points.items()))
    for file_name, source in (modules or {}).items():
        (site / file_name).write_text(textwrap.dedent(source))
    return site


_PIP_SCRIPT = """#!{python}
# -*- coding: utf-8 -*-
import re
import sys
from pip._internal.cli.main import main
if __name__ == '__main__':
    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])
    sys.exit(main())
"""


def new_venv(root):
    """A new virtual environment at `root` with real pip: the test environment's own pip,
    copied with its metadata and byte code (ensurepip would install the same pip, in some six
    seconds of a core for each environment). Returns `root`.
    """
    venv.EnvBuilder(with_pip=False).create(root)
    pip = Path(importlib.util.find_spec("pip").origin).parent
    [site] = (Path(root) / "lib").glob("python*/site-packages")
    shutil.copytree(pip, site / "pip")
    for info in pip.parent.glob("pip-*.dist-info"):
        shutil.copytree(info, site / info.name)
    python = Path(root) / "bin" / "python"
    for name in ("pip", "pip3", "pip{}.{}".format(*sys.version_info[:2])):
        script = python.with_name(name)
        script.write_text(_PIP_SCRIPT.format(python=python))
        script.chmod(0o755)
    return Path(root)


def running(pid):
    """Whether process `pid` runs: a killed child that nobody has reaped yet does not (its new
    parent is whatever the machine's first process is, which may take its time)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def run_python(code, fakes=None, env=None, args=(), cwd=None, timeout=120, stdin=None):
    """Run `code` in a fresh interpreter of the test venv.

    `fakes` maps module names to the source of a stand-in module (None: an empty package),
    installed into sys.modules, in order, before `code` runs. Returns the CompletedProcess.
    """
    prelude = ""
    if fakes:
        prelude = _PRELUDE + "".join(
            "_install_fake({!r}, {!r})\n".format(name, None if src is None else textwrap.dedent(src))
            for name, src in fakes.items())
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code), *args],
        cwd=cwd, env=full_env, input=stdin, capture_output=True, text=True, timeout=timeout)


def run_command(name, *args, env=None, cwd=None, timeout=300, stdin=None):
    """Run an installed console command of the test venv (e.g. "kestrun")."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([str(BIN / name), *map(str, args)], cwd=cwd, env=full_env,
                          input=stdin, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="session")
def throwaway_venv(tmp_path_factory):
    """A new virtual environment with the project and its companion installed.

    Built once per session, from the wheels the test command built (KESTRUN_WHEELHOUSE),
    or from the repository when the suite runs on its own.
    """
    root = new_venv(tmp_path_factory.mktemp("venv") / "env")
    python = root / "bin" / "python"
    wheelhouse = os.environ.get("KESTRUN_WHEELHOUSE")
    if wheelhouse:
        cmd = [str(python), "-m", "pip", "install", "-q", "--no-index", "--find-links",
               wheelhouse, "kestrun", "tavrel.plugins"]
    else:
        cmd = [str(python), "-m", "pip", "install", "-q", str(REPO),
               str(REPO / "companions" / "tavrel-plugins")]
    subprocess.run(cmd, check=True, capture_output=True, text=True)
    return root
