"""Time `kestrun version check`, plain and with `--outdated`.

    python bench/version_check.py [rounds]

Every run is a whole process of the interpreter running this script (its environment's
`kestrun`), in alternating rounds; prints the medians and two ratios:
  plain:     `kestrun version check` against its floor, `python -c "import pkg_resources"`
             (target: at most 1.5);
  outdated:  `--outdated` against a local index as it runs now (the outdated and the
             up-to-date listing, two installer runs side by side) against one installer run
             (the up-to-date listing replaced by `cat` of its saved output, which gives the
             same report; the outdated listing alone, as the command once ran)
             (target: at most 1.2).
The index (tests/pkgindex.py) serves a few toolkit packages on 127.0.0.1; the installed
distributions are dist-info folders on PYTHONPATH.
"""
import importlib.metadata
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from pkgindex import PackageIndex

KESTRUN = str(Path(sys.executable).parent / "kestrun")
PLAIN = {
    "kestrun version check": [KESTRUN, "version", "check"],
    "import pkg_resources": [sys.executable, "-c", "import pkg_resources"],
}
# The command as the host runs it, with the up-to-date listing replaced when a file is given.
RUNNER = """
import shlex
import sys
from kestrun.cli.commands.version import check
from kestrun.cli.main import main
if len(sys.argv) > 1:
    check.VersionCheckSubCommand.CHECK_UPTODATE_CMD = "cat " + shlex.quote(sys.argv[1])
main(["version", "check", "--outdated"])
"""
INSTALLED = {"kestrun": "0.1.0", "kestrun.trelis": "0.1.0", "kestrun.async": "0.1.3",
             "lumora.libs.parser": "0.1.0", "tavrel.plugins": "0.1.0"}
RELEASES = {"kestrun": "0.1.0", "kestrun.trelis": "0.1.5", "kestrun.async": "0.1.3",
            "lumora.libs.parser": "0.1.2", "tavrel.plugins": "0.1.0"}


def timed(argv, env=None):
    start = time.perf_counter()
    result = subprocess.run(argv, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit("{} failed:\n{}".format(argv, result.stderr))
    return time.perf_counter() - start, result.stdout


def installed(site):
    """dist-info folders of INSTALLED; kestrun's keeps the commands of the real one."""
    for name, version in INSTALLED.items():
        info = site / "{}-{}.dist-info".format(name.replace(".", "_"), version)
        info.mkdir(parents=True)
        (info / "METADATA").write_text(
            "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version))
        if name == "kestrun":
            (info / "entry_points.txt").write_text(
                importlib.metadata.distribution("kestrun").read_text("entry_points.txt"))
    return site


def rounds_of(commands, rounds, env=None):
    """Median wall time of each command over `rounds`, alternating; checks equal output."""
    outputs = {name: timed(argv, env)[1] for name, argv in commands.items()}  # warm up
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name, argv in commands.items():
            took, _ = timed(argv, env)
            times[name].append(took)
    for name, values in times.items():
        print("{:<40} median {:7.1f} ms over {} rounds".format(
            name, statistics.median(values) * 1000, rounds))
    return [statistics.median(values) for values in times.values()], outputs


def outdated_pair(rounds):
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        index = PackageIndex(root / "index")
        for name, version in RELEASES.items():
            index.add(name, version)
        with index.serving():
            env = index.env()
            env["PYTHONPATH"] = str(installed(root / "site"))
            saved = root / "uptodate.json"
            pip3 = Path(sysconfig.get_path("scripts")) / "pip3"
            saved.write_text(timed([str(pip3), "list", "--uptodate", "--format=json"], env)[1])
            (now, today), outputs = rounds_of({
                "--outdated, two listings side by side": [sys.executable, "-c", RUNNER],
                "--outdated, one installer run": [sys.executable, "-c", RUNNER, str(saved)],
            }, rounds, env)
    if len(set(outputs.values())) != 1:
        sys.exit("the two runs gave different reports:\n" + "\n---\n".join(outputs.values()))
    print("ratio {:.2f} (target at most 1.2)".format(now / today))


def main(rounds=21):
    (command, floor), _ = rounds_of(PLAIN, rounds)
    print("ratio {:.2f} (target at most 1.5)\n".format(command / floor))
    outdated_pair(rounds)


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
