"""Real parts for the version query and update tests.

- `package_index`: one local index for the whole run, holding toolkit-named wheels at the
  versions below, a pre-release, the legacy companion set at 19.6 and a distribution whose
  newest wheel pip refuses to install.
- `make_target`: a throwaway virtual environment with real pip and the given packages.
- `run_update`: the update command in a child interpreter (its exits are real exits), as a
  derived command with short package lists so that each run makes few index queries.
- `stand_in_installer`: scripted `pip` / `pip3` executables that record every call.

Import the fixtures into a test module by name: `from update_env import package_index`.
"""
import json
import os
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
FAULTY = "kestrun.faulty"  # 1.0 installs, 2.0 is refused by pip after the uninstall
OUTSIDER = "thirdparty"  # no toolkit package: an update never touches it


@pytest.fixture(scope="session")
def package_index(tmp_path_factory):
    index = PackageIndex(tmp_path_factory.mktemp("index"))
    for name in REQUIRED + OPTIONAL:
        for release in RELEASES:
            index.add(name, release)
    for name in get_lumora_legacy_packages():
        if name not in REQUIRED + OPTIONAL:
            index.add(name, "19.6")
    index.add(FAULTY, "1.0")
    index.add(FAULTY, "2.0", broken=True)
    index.add(OUTSIDER, "1.0")
    index.start()
    yield index
    index.stop()


def pip_list(target, env):
    """name -> version of what the environment `target` holds, as its own pip lists it."""
    out = subprocess.run([str(target / "bin" / "python"), "-m", "pip", "list", "--format",
                          "json"], env=env, check=True, capture_output=True, text=True).stdout
    return {pkg["name"]: pkg["version"] for pkg in json.loads(out)
            if pkg["name"] not in ("pip", "setuptools", "wheel")}


def build_target(root, index, *requirements):
    """A new virtual environment at `root` with real pip and `requirements` from `index`."""
    new_venv(root)
    if requirements:
        subprocess.run([str(root / "bin" / "python"), "-m", "pip", "install", "-q",
                        *requirements], env=index.env(), check=True, capture_output=True,
                       text=True)
    return root


@pytest.fixture
def make_target(tmp_path, package_index):
    """make_target(*requirements, name="target") -> directory of a new venv holding them."""
    def make(*requirements, name="target"):
        return build_target(tmp_path / name, package_index, *requirements)
    return make


_RUNNER = """
import logging, sys
logging.basicConfig(stream=sys.stdout, level=logging.INFO,
                    format="%(levelname)s %(message)s")
from kestrun.cli.commands.version.update import VersionUpdateCommand

class Command(VersionUpdateCommand):
    {packages}

command = Command()
args = command.parser.parse_args(sys.argv[1:])
if {location!r} is not None:
    args.location = {location!r}
command.run(args, extra_requirements={extra!r})
"""


def run_update(*argv, location=None, env=None, extra=None, stdin="", required=REQUIRED,
               optional=OPTIONAL, timeout=300):
    """Run the update command with `argv` in a child interpreter, in the environment `env`
    (None: this process's); the CompletedProcess.

    `required` / `optional` replace the command's package lists (None keeps its own).
    """
    lists = []
    if required is not None:
        lists.append(f"KESTRUN_PACKAGES = {list(required)!r}")
    if optional is not None:
        lists.append(f"OPTIONAL_PACKAGES = {list(optional)!r}")
    code = _RUNNER.format(packages="; ".join(lists) or "pass",
                          location=None if location is None else str(location), extra=extra)
    # `env` is the child's whole environment: what index_env() removed must stay out.
    return subprocess.run([sys.executable, "-c", code, *argv], env=env, input=stdin,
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
        list `pip3 list` prints; status: subcommand -> exit status."""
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
