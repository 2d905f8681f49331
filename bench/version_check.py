"""Time `kestrun version check` against its floor, `python -c "import pkg_resources"`.

Both run as whole processes of the interpreter running this script (its environment's
`kestrun` command), in alternating rounds; prints the medians and their ratio (target: at
most 1.5).

    python bench/version_check.py [rounds]
"""
import statistics
import subprocess
import sys
import time
from pathlib import Path

KESTRUN = str(Path(sys.executable).parent / "kestrun")
COMMANDS = {
    "kestrun version check": [KESTRUN, "version", "check"],
    "import pkg_resources": [sys.executable, "-c", "import pkg_resources"],
}


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main(rounds=21):
    for argv in COMMANDS.values():  # warm the file cache
        timed(argv)
    times = {name: [] for name in COMMANDS}
    for _ in range(rounds):
        for name, argv in COMMANDS.items():
            times[name].append(timed(argv))
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, median in medians.items():
        print("{:<24} median {:7.1f} ms over {} rounds".format(name, median * 1000, rounds))
    command, floor = medians.values()
    print("ratio {:.2f} (target at most 1.5)".format(command / floor))


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
