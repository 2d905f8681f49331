"""Start-up of kestrun-manifest (printing its help) against the floor it cannot go below:
an interpreter that only imports pkg_resources, argparse and logging.

Run with the interpreter of the environment where kestrun is installed:
    .venv/bin/python bench/manifest_startup.py [--rounds N]
The two commands alternate, round by round, so that machine noise hits both alike.
"""
import argparse
import statistics
import subprocess
import sys
import time
from pathlib import Path

TARGET = 1.3


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    rounds = parser.parse_args().rounds

    runner = [str(Path(sys.executable).parent / "kestrun-manifest")]
    floor = [sys.executable, "-c", "import pkg_resources, argparse, logging"]
    for _ in range(3):  # warm the file cache and the bytecode
        timed(runner)
        timed(floor)
    times = {"runner": [], "floor": []}
    for _ in range(rounds):
        times["runner"].append(timed(runner))
        times["floor"].append(timed(floor))

    runner_median = statistics.median(times["runner"])
    floor_median = statistics.median(times["floor"])
    ratio = runner_median / floor_median
    print("kestrun-manifest (help)                  {:7.1f} ms  median of {} runs".format(
        runner_median * 1000, rounds))
    print("import pkg_resources, argparse, logging  {:7.1f} ms".format(floor_median * 1000))
    print("ratio: {:.2f} (target <= {})".format(ratio, TARGET))


if __name__ == "__main__":
    main()
