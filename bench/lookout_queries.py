"""Time the package index queries side by side against the same queries one after another.

    taskset -c 0,1 python bench/lookout_queries.py [--packages 25] [--rounds 3]

Builds a local index of small wheels (one per package, three versions each), serves it on
127.0.0.1 and points pip (the running environment's own) at it alone. Each round times
  concurrent:  LookoutVersions.get_all_available_versions(names)   one thread per package
  sequential:  LookoutVersions._process_package(name, command) for each name in turn
with the same query command lines, and prints both wall times and their ratio (best of
the rounds each). Every query is a whole `pip index versions` process, so on two cores the
ratio cannot go much below 0.5.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from kestrun.cli.commands.version.lookout import LookoutVersions
from pkgindex import PackageIndex


def sequential(names):
    store = {}
    for name in names:
        LookoutVersions._process_package(name, LookoutVersions.PYPI_CMD % name, store)
    return store


def timed(call, names):
    start = time.perf_counter()
    result = call(names)
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", type=int, default=25)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as root:
        index = PackageIndex(root)
        names = [f"bench.pkg{i:02d}" for i in range(options.packages)]
        for name in names:
            for version in ("1.0", "1.1", "2.0"):
                index.add(name, version)
        with index.serving():
            os.environ.clear()
            os.environ.update(index.env())
            concurrent_times, sequential_times = [], []
            for _ in range(options.rounds):
                took, found = timed(LookoutVersions.get_all_available_versions, names)
                concurrent_times.append(took)
                took, expected = timed(sequential, names)
                sequential_times.append(took)
                if found != expected or any(v != ["2.0", "1.1", "1.0"] for v in found.values()):
                    sys.exit("the two ways gave different or wrong results")

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    best_concurrent, best_sequential = min(concurrent_times), min(sequential_times)
    print(f"{len(names)} packages, {cores} cores, best of {options.rounds} rounds")
    print(f"concurrent  {best_concurrent:7.2f} s")
    print(f"sequential  {best_sequential:7.2f} s")
    print(f"ratio       {best_concurrent / best_sequential:7.2f}  (target <= 0.6)")


if __name__ == "__main__":
    main()
