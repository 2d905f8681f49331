"""Real parts for the version query and update tests.

- `package_index`: one local index for the whole run, holding toolkit-named wheels at the
  versions below, a pre-release, the legacy companion set at 19.6, and three odd ones: a
  release whose version is not ASCII, a package with files of its own, and a release that
  fails while it is unpacked when the installer may not write large files.
- `make_target`: a throwaway virtual environment with real pip and the given packages
  (a copy of `venv_template`).
- `run_update`: the update command in a child interpreter (its exits are real exits), as a
  derived command with short package lists so that each run makes few index queries.
- `stand_in_installer`: scripted `pip` / `pip3` executables that record every call.

- `unchangeable`: a folder that nobody may change for a while, root included.

Import the fixtures into a test module by name: `from update_env import package_index`.
"""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from harness import new_venv
from kestrun.catalog import get_lumora_legacy_packages
from pkgindex import PackageIndex, index_env

RELEASES = ["19.6", "19.7.3", "21.1.0", "21.1.5", "21.10.0", "22.0rc1"]
NEWEST = "21.10.0"
# What the small derived command looks up: required, then optional names.
REQUIRED = ["kestrun", "kestrun.trelis", "lumora", "tavrel"]
OPTIONAL = ["lumora.flowmill", "webport"]
OUTSIDER = "thirdparty"  # no toolkit package: an update never touches it
ODD = "kestrun.odd"  # 1.0, and 1.1+\u00e9, which a latin-1 installer output cannot carry UTF-8
WITH_FILES = "kestrun.ro"  # 1.0 installs the folder kestrun_ro
BIG = "kestrun.big"  # 2.0 holds a license of LARGE bytes, written after its METADATA
LARGE = 400_000


@pytest.fixture(scope="session")
def package_index(tmp_path_factory):
    index = PackageIndex(tmp_path_factory.mktemp("index"))
    for name in REQUIRED + OPTIONAL:
        for release in RELEASES:
            index.add(name, release)
    for name in get_lumora_legacy_packages():
        if name not in REQUIRED + OPTIONAL:
            index.add(name, "19.6")
    index.add(OUTSIDER, "1.0")
    index.add("tavrel.plugins", NEWEST)  # the companion that every installation holds
    index.add(ODD, "1.0")
    index.add(ODD, "1.1+\u00e9")
    index.add(WITH_FILES, "1.0", files={"kestrun_ro/__init__.py": "", "kestrun_ro/data.txt": ""})
    index.add(BIG, "1.0", files={"kestrun_big/__init__.py": ""})
    index.add(BIG, "2.0", deflated=True, files={"kestrun_big/__init__.py": "",
                                                "kestrun_big-2.0.dist-info/LICENSE": "x" * LARGE})
    index.start()
    yield index
    index.stop()


def pip_list(target, env):
    """name -> version of what the environment `target` holds, as its own pip lists it."""
    out = subprocess.run([str(target / "bin" / "python"), "-m", "pip", "list", "--format",
                          "json"], env=env, check=True, capture_output=True, text=True).stdout
    return {pkg["name"]: pkg["version"] for pkg in json.loads(out)
            if pkg["name"] not in ("pip", "setuptools", "wheel")}


def half_installed(target):
    """The .dist-info folders of `target` without RECORD, and the installer's stash folders."""
    return sorted(p.name for p in site_packages(target).iterdir() if p.name.startswith("~")
                  or p.name.endswith(".dist-info") and not (p / "RECORD").exists())


def site_packages(target):
    return next((Path(target) / "lib").glob("python*/site-packages"))


@pytest.fixture(scope="session")
def venv_template(tmp_path_factory):
    """A new virtual environment with real pip, for targets to copy."""
    return new_venv(tmp_path_factory.mktemp("template") / "env")


def clone_venv(template, root):
    """A copy of the virtual environment `template` at `root`, made its own: its scripts and
    activation files name `root` (a venv writes its own path into them); seconds faster than
    a new one with pip."""
    shutil.copytree(template, root, symlinks=True)
    old, new = str(template).encode(), str(root).encode()
    for path in [*(root / "bin").iterdir(), root / "pyvenv.cfg"]:
        if path.is_file() and not path.is_symlink() and old in path.read_bytes():
            path.write_bytes(path.read_bytes().replace(old, new))
    return root


def build_target(root, index, template, *requirements):
    """A virtual environment at `root` with real pip and `requirements` from `index`."""
    clone_venv(template, root)
    if requirements:
        subprocess.run([str(root / "bin" / "python"), "-m", "pip", "install", "-q",
                        *requirements], env=index.env(), check=True, capture_output=True,
                       text=True)
    return root


@pytest.fixture
def make_target(tmp_path, package_index, venv_template):
    """make_target(*requirements, name="target") -> directory of a new venv holding them."""
    def make(*requirements, name="target"):
        return build_target(tmp_path / name, package_index, venv_template, *requirements)
    return make


_RUNNER = """
import logging, resource, sys
logging.basicConfig(stream=sys.stdout, level=logging.INFO,
                    format="%(levelname)s %(message)s")
if {file_size!r}:  # what the installers started from here may write to one file
    resource.setrlimit(resource.RLIMIT_FSIZE, ({file_size!r}, {file_size!r}))
from kestrun.cli.commands.version.update import VersionUpdateCommand

class Command(VersionUpdateCommand):
    {packages}

command = Command()
args = command.parser.parse_args(sys.argv[1:])
location = {location!r}
if location is not None:
    args.location = location
try:
    command.run(args, extra_requirements={extra!r})
except KeyboardInterrupt:
    sys.exit(130)  # as the kestrun command ends
"""


def update_command(*argv, location=None, extra=None, required=REQUIRED, optional=OPTIONAL,
                   external=None, file_size=None, python=sys.executable):
    """The command line of a child interpreter that runs the update command with `argv`.

    `required` / `optional` / `external` replace the command's package lists (None keeps its
    own); `file_size` limits the size of the files that its installers write.
    """
    lists = []
    for attribute, names in (("KESTRUN_PACKAGES", required), ("OPTIONAL_PACKAGES", optional),
                             ("EXTERNAL_PACKAGES", external)):
        if names is not None:
            lists.append(f"{attribute} = {list(names)!r}")
    code = _RUNNER.format(packages="; ".join(lists) or "pass", file_size=file_size,
                          location=None if location is None else str(location), extra=extra)
    return [str(python), "-c", code, *argv]


def run_update(*argv, env=None, stdin="", timeout=300, **options):
    """Run update_command(*argv, **options) in the environment `env` (None: this
    process's); the CompletedProcess."""
    # `env` is the child's whole environment: what index_env() removed must stay out.
    return subprocess.run(update_command(*argv, **options), env=env, input=stdin,
                          capture_output=True, text=True, timeout=timeout, check=False)


def current_env(index_url, target):
    """The environment of a shell in which `target` is the active virtual environment."""
    env = index_env(index_url)
    env["PATH"] = os.pathsep.join([str(target / "bin"), env.get("PATH", "")])
    env["VIRTUAL_ENV"] = str(target)
    return env


_STAND_IN = """#!{python}
# A scripted installer: records its arguments, answers from the script file.
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as log:
    log.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
with open(os.path.join(here, "script.json")) as handle:
    script = json.load(handle)
words = sys.argv[1:]
if words[:2] == ["index", "versions"]:
    answer = script.get("versions", {{}}).get(words[2])
    if answer is None:
        sys.stderr.write("ERROR: No matching distribution found for %s\\n" % words[2])
        sys.exit(1)
    sys.stdout.buffer.write(answer.encode("latin-1"))
    sys.exit(script.get("status", {{}}).get("index", 0))
elif words[:1] == ["list"]:
    sys.stdout.write(json.dumps(script.get("list", [])))
else:
    sys.exit(script.get("status", {{}}).get(words[0], 0))
"""


class StandIn:
    """A directory of scripted `pip` and `pip3` executables; put `bin` first on PATH."""

    def __init__(self, directory):
        self.bin = Path(directory)
        self.bin.mkdir(parents=True, exist_ok=True)
        for name in ("pip", "pip3"):
            path = self.bin / name
            path.write_text(_STAND_IN.format(python=sys.executable))
            path.chmod(0o755)
        self.script()

    def script(self, versions=None, listing=None, status=None):
        """versions: name -> raw output text (latin-1 carries any byte); listing: the JSON
        list `pip3 list` prints; status: subcommand -> exit status ("index" too, after the
        scripted output)."""
        (self.bin / "script.json").write_text(json.dumps(
            {"versions": versions or {}, "list": listing or [], "status": status or {}}))

    def calls(self):
        log = self.bin / "calls.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def env(self):
        return {"PATH": os.pathsep.join([str(self.bin), os.environ.get("PATH", "")])}


def fake_venv(directory):
    """A virtual-environment directory whose activation script puts its own stand-in
    installer first on PATH, whatever characters the directory's path holds."""
    root = Path(directory)
    stand_in = StandIn(root / "bin")
    (root / "bin" / "activate").write_text(textwrap.dedent("""\
        PATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd):$PATH"
        export PATH
    """))
    return root, stand_in


@contextlib.contextmanager
def unchangeable(folder):
    """`folder` can be neither written nor have its entries moved while the block runs: for
    root, whom permissions do not stop, through the immutable attribute."""
    folder = Path(folder)
    if os.geteuid() != 0:
        mode = folder.stat().st_mode
        folder.chmod(0o555)
        try:
            yield
        finally:
            folder.chmod(mode)
        return
    if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
        pytest.skip("no immutable attribute on this file system")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True)
