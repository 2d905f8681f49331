"""Time the migrate abstract scan side by side with the floors the toolkit promises to stay near.

    python bench/migrate_scan.py [--work DIR] [--scale F] [--mem-threads N]

Generates its inputs with make_repo.py (once per work folder), then runs each measure in a
fresh interpreter whose module points PID_TOKENS_FILE at the generated token table:

1. default --threads 100, 20,000 files: the run against the polling floor (one 0.1 s pause
   per 100 workers started, plus a walk of the tree like discovery's)       target <= 1.15x
   1b: the same run with checks that do nothing, the share of the run itself
2. --threads above the file count, 20,000 Python sources: the run against starting and
   joining as many empty threading.Threads in the same interpreter           target <= 2x
3. check_python on one 20 MB source against `grep -c platform` on it          target >= 0.5x
4. peak memory (ru_maxrss of the child) of a scan of 100,000 files            target < 200 MB
5. check_yaml over the YAML test beds against bare Loader().load on them      target ~ 1x

--scale shrinks every file count (0.1: a quick look); the targets hold for scale 1.
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

import make_repo

PRELUDE = """
import json, logging, os, resource, subprocess, sys, threading, time, queue
import kestrun.cli.commands.migrate.abstract as abstract
abstract.PID_TOKENS_FILE = {table!r}
# Records go where a terminal would take them, without a terminal's own cost.
logging.basicConfig(level=logging.INFO, format="%(message)s", stream=open(os.devnull, "w"))
command = abstract.MigrateAbstractCommand()

def walk(path):
    found = 0
    for root, _dirs, names in os.walk(path):
        for name in names:
            found += os.path.isfile(os.path.join(root, name))
    return found

def timed(f, *args):
    start = time.perf_counter()
    f(*args)
    return time.perf_counter() - start

def scan(*argv):
    return timed(command.run, command.parser.parse_args(list(argv)))

def empty_threads(n):
    workers = [threading.Thread(target=lambda: None) for _ in range(n)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()

def report(**figures):
    figures["maxrss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(figures))
"""

MEASURES = {
    "polling": """
        walk(root)  # warm the cache as the run's own walk will find it
        discovery = timed(walk, root)
        if noop:  # the run's own cost: the same run with checks that do nothing
            cls = abstract.MigrateAbstractCommand
            cls.check_yaml = cls.check_python = lambda self, path, queue: None
        run = scan(root)
        report(run=run, discovery=discovery)
    """,
    "unbounded": """
        files = walk(root)
        base = [timed(empty_threads, files)]
        run = scan(root, "--threads", str(files + 1))
        base.append(timed(empty_threads, files))
        report(run=run, threads=sum(base) / 2, files=files)
    """,
    "big_file": """
        abstract.read_tokens()
        check = min(timed(command.check_python, big, queue.Queue()) for _ in range(5))
        # A pipe, not /dev/null: grep stops at the first match when its output is discarded.
        grep_c = lambda: subprocess.run(["grep", "-c", "platform", big], stdout=subprocess.PIPE)
        grep = min(timed(grep_c) for _ in range(5))
        report(check=check, grep=grep, size=os.path.getsize(big))
    """,
    "memory": """
        run = scan(root, "--threads", str(threads))
        report(run=run)
    """,
    "yaml": """
        from kestrun.utils.yaml import Loader
        abstract.read_tokens()
        beds = sorted(os.path.join(r, n) for r, _, ns in os.walk(root) for n in ns
                      if n.endswith(".yaml"))
        def load_all():
            for path in beds:
                with open(path) as f:
                    Loader().load(f)
        def check_all():
            q = queue.Queue()
            for path in beds:
                command.check_yaml(path, q)
        load_all()
        loader = min(timed(load_all) for _ in range(3))
        check = min(timed(check_all) for _ in range(3))
        report(loader=loader, check=check, files=len(beds))
    """,
}


def child(measure, table, **values):
    code = PRELUDE.format(table=table) + "".join(
        "{} = {!r}\n".format(k, v) for k, v in values.items()) + textwrap.dedent(MEASURES[measure])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("{} failed:\n{}".format(measure, out.stderr))
    return json.loads(out.stdout.splitlines()[-1])


def inputs(work, scale):
    """The generated repositories: {name: (table, root)}, made once per work folder."""
    n = lambda count: max(1, int(count * scale))  # noqa: E731
    plans = {
        "mixed": dict(python=n(16000), yaml=n(3600), package_dirs=n(120)),
        "python": dict(python=n(20000)),
        "big": dict(python=0, big_mb=20),
        "large": dict(python=n(80000), yaml=n(19000), package_dirs=n(300)),
    }
    made = {}
    for name, plan in plans.items():
        out = os.path.join(work, "{}-{}".format(name, scale))
        if not os.path.exists(os.path.join(out, "pid_tokens.csv")):
            print("generating", out, file=sys.stderr)
            make_repo.generate(out, **plan)
        made[name] = (os.path.join(out, "pid_tokens.csv"), os.path.join(out, "repo"),
                      os.path.join(out, "big.py"))
    return made


def count_files(root):
    return sum(len(names) for _, _, names in os.walk(root))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--work", default="/tmp/kestrun-bench")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--mem-threads", type=int, default=100)
    a = parser.parse_args()
    made = inputs(a.work, a.scale)
    rows = []

    table, root, _ = made["mixed"]
    files = count_files(root)
    workers = files - sum(1 for _, _, ns in os.walk(root) for x in ns if x == "__init__.py")
    for noop, label in ((False, "1 polling, {} files"), (True, "1b same, checks no-ops")):
        r = child("polling", table, root=root, noop=noop)
        floor = r["discovery"] + 0.1 * ((workers - 1) // 100)
        rows.append((label.format(files), r["run"], floor, r["run"] / floor, "<= 1.15"))

    table, root, _ = made["python"]
    r = child("unbounded", table, root=root)
    rows.append(("2 unbounded, {} sources".format(r["files"]), r["run"], r["threads"],
                 r["run"] / r["threads"], "<= 2"))

    table, _, big = made["big"]
    r = child("big_file", table, big=big)
    rows.append(("3 check_python {:.0f} MB vs grep".format(r["size"] / 1e6), r["check"],
                 r["grep"], r["grep"] / r["check"], ">= 0.5 (throughput)"))

    table, root, _ = made["large"]
    r = child("memory", table, root=root, threads=a.mem_threads)
    rows.append(("4 peak memory, {} files (MB)".format(count_files(root)), r["maxrss_mb"],
                 200.0, r["maxrss_mb"] / 200, "< 1 ({:.0f} s run)".format(r["run"])))

    table, root, _ = made["mixed"]
    r = child("yaml", table, root=root)
    rows.append(("5 check_yaml vs Loader, {} beds".format(r["files"]), r["check"],
                 r["loader"], r["check"] / r["loader"], "~ 1"))

    print("{:<40} {:>10} {:>10} {:>8}  {}".format("measure", "scan", "floor", "ratio", "target"))
    for name, value, floor, ratio, target in rows:
        print("{:<40} {:>10.3f} {:>10.3f} {:>8.3f}  {}".format(name, value, floor, ratio, target))


if __name__ == "__main__":
    main()
