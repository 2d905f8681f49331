"""Time the migrate scan's hot native functions side by side with Python twins of them.

    python bench/migrate_native.py [--work DIR] [--rounds N]

Each twin is a Python function with the same statements as the native function, run over the
same token tables (it reads them as its module globals, as the Python module would). The
inputs come from make_repo.py (its token table, test beds and package directories), made once
per work folder; every measure checks first that native and twin give the same results.

1. compute_tokens over a list of tokens that takes every branch            target <= 0.5x
2. check_yaml on the test beds with loading excluded: open() and the loader hand both sides
   the documents parsed beforehand, so each walks a parsed document        target <= 0.7x
3. check_init over the package files in discovery order (a new command per pass)
"""
import argparse
import builtins
import collections
import os
import queue
import sys
import time

import make_repo
import yaml

import kestrun.cli.commands.migrate.abstract as abstract

TWINS = r'''
def compute_tokens(token_val):
    if token_val.lower() in KNOWN_OS:
        return {"os": token_val.lower()}
    if token_val.lower() in KNOWN_PLATFORMS:
        return {"platform": token_val.lower()}
    if token_val in PID_TOKENS:
        model, platform, os_ = PID_TOKENS[token_val]
        return {"os": os_, "platform": platform, "model": model, "pid": token_val}
    token_lower = token_val.lower()
    if token_lower == "gazrel" or token_lower == "ap" or token_lower == "tanvo_ap":
        return {"os": "ardola", "platform": "wox7k", "model": "w7155ap"}
    if token_lower == "w7755_cl" or token_lower == "w7755cl":
        return {"os": "ardola", "platform": "wox7k", "model": "w7755", "submodel": "w7755cl"}
    if token_lower == "w7755_l" or token_lower == "w7755l":
        return {"os": "ardola", "platform": "wox7k", "model": "w7755", "submodel": "w7755l"}
    if token_lower in MODEL_TOKENS:
        platforms = list(MODEL_TOKENS[token_lower].keys())
        oss = set()
        for os_set in MODEL_TOKENS[token_lower].values():
            oss = oss.union(os_set)
        return {"os": list(oss), "platform": platforms, "model": token_lower}
    if token_lower in PLATFORM_TOKENS:
        return {"os": list(PLATFORM_TOKENS[token_lower]), "platform": token_lower}
    return {"unknown": token_val}


def except_log(f):
    def inner(*args):
        try:
            return f(*args)
        except Exception:
            logger.exception(f"{args[1]}: Exception processing file")
    return inner


def check_yaml(self, file_path, msg_queue):
    problems = []
    try:
        with open(file_path, "r") as f:
            try:
                data = Loader().load(f)
            except Exception:
                f.seek(0)
                data = yaml.load(f, Loader=yaml.SafeLoader)
    except Exception:
        msg_queue.put(f"{file_path}: Could not load yaml file")
        return
    if not isinstance(data, dict):
        data = {}
    for group_name, group_data in data.get("groups", {}).items():
        platforms = group_data.get("platforms", [])
        if not isinstance(platforms, list):
            continue
        for platform in platforms:
            tokens = compute_tokens(platform)
            if "platform" in tokens:
                if tokens["platform"] != platform:
                    new_platform = tokens["platform"]
                    if isinstance(new_platform, list):
                        new_platform = " or ".join(new_platform)
                    problems.append(
                        f"    groups.{group_name}.platforms: {platform} -> {new_platform}")
            elif "unknown" in tokens:
                problems.append(
                    f"    groups.{group_name}.platforms: Ensure {platform} is a valid platform")
    for device, device_data in data.get("devices", {}).items():
        if not isinstance(device_data, dict):
            continue
        os_ = device_data.get("os", "unknown_os")
        platform = device_data.get("platform", None)
        if not platform:
            continue
        tokens = compute_tokens(platform)
        if "platform" in tokens and tokens["platform"] != platform:
            new_platform = tokens["platform"]
            if isinstance(new_platform, list):
                tokens["platform"] = list(
                    filter(lambda x: x in TOKEN_HIERARCHY.get(os_, {}), new_platform))
                new_platform = " or ".join(tokens["platform"])
            if new_platform:
                problems.append(f"    devices.{device}.platform: {platform} -> {new_platform}")
            else:
                tokens = {"unknown": platform}
        if "model" in tokens:
            model = device_data.get("model", None)
            if model:
                problems.append(f"    devices.{device}.model: {model} -> {tokens['model']}")
            else:
                problems.append(f"    devices.{device}.model: {tokens['model']}")
        if "submodel" in tokens:
            problems.append(f"    devices.{device}.model: {tokens['submodel']}")
        if "pid" in tokens:
            problems.append(f"    devices.{device}.pid: {tokens['pid']}")
        if "unknown" in tokens:
            problems.append(
                f"    devices.{device}.platform: Ensure {tokens['unknown']} is a valid "
                f"{os_} platform")
    if problems:
        msg_queue.put(f"{file_path}:\n" + "\n".join(problems) + "\n")


def get_parent_tokens(self, path):
    tokens = {}
    found = []
    for _ in range(path.count(os.path.sep)):
        path = os.path.dirname(path)
        if path in self.token_paths:
            found.append(self.token_paths[path])
    found.reverse()
    for recorded in found:
        tokens.update(recorded)
    return tokens


def check_init(self, file_path, msg_queue):
    with open(file_path, "r") as f:
        lines = f.readlines()
    for line in lines:
        match = PYTHON_ABSTRACT_MATCH.search(line)
        if match:
            break
    else:
        return
    if match.group("declare_func") == "declare_package":
        msg_queue.put(f"{file_path}:\n    {match.group()} -> declare_package()\n")
        return
    dir_path = os.path.dirname(file_path)
    token_val = os.path.basename(dir_path)
    parent_tokens = self.get_parent_tokens(dir_path)
    depth = len(parent_tokens)
    token_type = TOKEN_ORDER[depth] if depth < len(TOKEN_ORDER) else f"<unknown_{depth}>"
    msg = f"{file_path}:\n"
    if token_type == "os" and token_val in KNOWN_OS:
        msg += f"    declare_token(os='{token_val}')\n"
        msg_queue.put(msg)
        self.token_paths[dir_path] = {"os": token_val}
        return
    tokens = compute_tokens(token_val)
    parent = os.path.dirname(dir_path)
    new_package = "{}/__init__.py:\n    from lumora.abstract import declare token\n"
    if "pid" in tokens:
        if token_type in ("platform", "model"):
            parts = ([tokens["platform"]] if token_type == "platform" else []) + [
                tokens["model"], tokens["pid"]]
            new_path = os.path.join(parent, *parts)
            msg += f"    declare_token(pid='{tokens['pid']}')\n"
            msg += f"    move {dir_path} to {new_path}\n"
            new_path = os.path.dirname(new_path)
            msg += new_package.format(new_path)
            msg += f"    declare_token(model='{tokens['model']}')\n"
            if token_type == "platform":
                new_path = os.path.dirname(new_path)
                msg += new_package.format(new_path)
                msg += f"    declare_token(platform='{tokens['platform']}')\n"
        elif token_type == "pid":
            msg += f"    declare_token(pid='{tokens['pid']}')\n"
    elif "model" in tokens:
        if token_type == "platform":
            platform = tokens["platform"]
            narrowed = None
            if isinstance(platform, list):
                os_ = parent_tokens.get("os")
                narrowed = list(filter(lambda x: x in TOKEN_HIERARCHY.get(os_, {}), platform))
                offered = narrowed or platform
            else:
                offered = [platform]
            msg += f"    declare_token(model='{tokens['model']}')\n"
            if offered:
                new_path = os.path.join(parent, offered[0], tokens["model"])
                msg += f"    move {dir_path} to {new_path}\n"
                msg += new_package.format(os.path.dirname(new_path))
                msg += "    or\n".join(f"    declare_token(platform='{p}')\n" for p in offered)
            if narrowed is not None and len(narrowed) == 1:
                tokens["platform"] = narrowed[0]
        elif token_type == "model":
            msg += f"    declare_token(model='{tokens['model']}')\n"
    elif "platform" in tokens:
        msg += f"    declare_token(platform='{tokens['platform']}')\n"
    elif "unknown" in tokens:
        value = tokens["unknown"]
        msg += f"    declare_token({token_type}='{value}')\n"
        msg += f"    Ensure {value} is a valid {token_type}\n"
        tokens = {token_type: value}
    msg_queue.put(msg)
    self.token_paths[dir_path] = tokens


class Command:
    def __init__(self):
        self.token_paths = {}

    get_parent_tokens = get_parent_tokens
    check_yaml = except_log(check_yaml)
    check_init = except_log(check_init)
'''


def twins():
    """The twins, compiled with a copy of the module's namespace as their globals: the same
    table objects, looked up as a Python module looks its globals up."""
    namespace = dict(vars(abstract))
    exec(compile(TWINS, "<twins>", "exec"), namespace)
    return namespace


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def side_by_side(native, python, rounds):
    """Best times of the two, measured in alternation so that both see the same machine."""
    n, p = [], []
    for _ in range(rounds):
        n.append(timed(native))
        p.append(timed(python))
    return min(n), min(p)


def token_list():
    """Values that take every branch of compute_tokens, with the loaded table's own."""
    pid = list(abstract.PID_TOKENS)[7]
    two_platform_model = next(m for m, ps in abstract.MODEL_TOKENS.items() if len(ps) > 1)
    one_platform_model = next(m for m, ps in abstract.MODEL_TOKENS.items() if len(ps) == 1)
    platform = next(p for p in abstract.PLATFORM_TOKENS if p not in abstract.MODEL_TOKENS)
    return ["ARDOLA", "linux", "Sindo", pid, "AP", "Tanvo_Ap", "gazrel", "w7755_cl", "W7755L",
            two_platform_model, one_platform_model, platform, "unknown42", "Nowhere"]


def comparable(tokens):
    """A token dict with its "os" list sorted: lists built from sets have no defined order."""
    if isinstance(tokens.get("os"), list):
        return dict(tokens, os=sorted(tokens["os"]))
    return tokens


def measure_tokens(tw, tokens, rounds):
    assert [comparable(abstract.compute_tokens(t)) for t in tokens] == [
        comparable(tw["compute_tokens"](t)) for t in tokens]
    batch = tokens * 2000

    def run(f):
        return lambda: collections.deque(map(f, batch), maxlen=0)  # the calls alone

    n, p = side_by_side(run(abstract.compute_tokens), run(tw["compute_tokens"]), rounds)
    return n / len(batch), p / len(batch)


class ParsedFile:
    """What open() hands both checks in the YAML measure: a file that reads nothing."""
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def close(self):
        pass


class Parsed:
    """A loader that hands back the document parsed beforehand for the file."""
    documents = {}

    def load(self, stream):
        return self.documents[stream.name]


def measure_yaml(tw, beds, rounds):
    for path in beds:
        with open(path) as f:
            Parsed.documents[path] = yaml.load(f, Loader=yaml.SafeLoader)
    abstract.Loader = tw["Loader"] = Parsed

    def run(command):
        def check_all():
            q = queue.Queue()
            for path in beds:
                command.check_yaml(path, q)
            return list(q.queue)
        return check_all

    native, python = run(abstract.MigrateAbstractCommand()), run(tw["Command"]())
    real_open = builtins.open
    builtins.open = lambda path, mode="r": ParsedFile(path)
    try:
        assert native() == python()
        return side_by_side(native, python, rounds)
    finally:
        builtins.open = real_open


def measure_init(tw, packages, rounds):
    def run(make):
        def check_all():
            command, q = make(), queue.Queue()
            for path in packages:
                command.check_init(path, q)
            return list(q.queue)
        return check_all

    native, python = run(abstract.MigrateAbstractCommand), run(tw["Command"])
    assert native() == python()
    return side_by_side(native, python, rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--work", default="/tmp/kestrun-bench")
    parser.add_argument("--rounds", type=int, default=7)
    a = parser.parse_args()
    out = os.path.join(a.work, "native")
    if not os.path.exists(os.path.join(out, "pid_tokens.csv")):
        print("generating", out, file=sys.stderr)
        make_repo.generate(out, python=0, yaml=3000, package_dirs=300)
    abstract.PID_TOKENS_FILE = os.path.join(out, "pid_tokens.csv")
    abstract.read_tokens()
    walked = [os.path.join(r, n) for r, _, ns in os.walk(os.path.join(out, "repo")) for n in ns]
    beds = [p for p in walked if p.endswith(".yaml")]
    packages = [p for p in walked if p.endswith("__init__.py")]
    tw = twins()

    rows = []
    n, p = measure_tokens(tw, token_list(), a.rounds)
    rows.append(("1 compute_tokens, per call (us)", n * 1e6, p * 1e6, "<= 0.5"))
    n, p = measure_yaml(tw, beds, a.rounds)
    rows.append(("2 check_yaml, {} parsed beds (s)".format(len(beds)), n, p, "<= 0.7"))
    n, p = measure_init(tw, packages, a.rounds)
    rows.append(("3 check_init, {} package files (s)".format(len(packages)), n, p, "-"))

    print("{:<40} {:>10} {:>10} {:>8}  {}".format("measure", "native", "python", "ratio",
                                                  "target"))
    for name, native, python, target in rows:
        print("{:<40} {:>10.4f} {:>10.4f} {:>8.3f}  {}".format(name, native, python,
                                                               native / python, target))


if __name__ == "__main__":
    main()
