"""Generate a synthetic test repository for timing `kestrun migrate abstract`.

    python bench/make_repo.py OUT [--python N] [--yaml N] [--packages N] [--rows N]
                                  [--big-mb MB] [--seed S]

OUT/pid_tokens.csv   a token table of its own (--rows rows: pid, os, platform, model)
OUT/repo/lib/...     nested token package directories, each with a declaring __init__.py,
                     mostly in the new os/platform/model/pid order, some in older orders
OUT/repo/testbeds/   YAML test beds: groups of platforms and devices with os/platform/model
OUT/repo/tests/...   Python sources of 50 to 400 lines of ordinary code, with an occasional
                     platform comparison, platform keyword, platform variable or retired os
OUT/big.py           with --big-mb: one large source of ordinary code (same mix)
"""
import argparse
import os
import random

OSES = ["ardo", "ardola", "ardomo", "pelmo", "linux", "ventoz"]
DECLARE = "from lumora.abstract import declare_token\n\ndeclare_token(__name__)\n"

CODE = [
    "import os", "import sys", "import logging", "from collections import defaultdict",
    "log = logging.getLogger(__name__)", "", "", "# Keep the connection open between steps.",
    "def setup_module(module):", "    module.state = {}", "    return None",
    "class TestForwarding:", '    """Traffic is forwarded between the two ports."""',
    "    def setup_method(self, method):", "        self.ports = [1, 2]",
    "        self.counters = defaultdict(int)", "    def test_counters(self, dut):",
    "        for port in self.ports:", "            dut.clear_counters(port)",
    "            self.counters[port] += dut.read_counter(port, 'rx_packets')",
    "        assert sum(self.counters.values()) >= 0", "        if not dut.is_up():",
    "            pytest.skip('device is down')", "        path = os.path.join(dut.home, 'logs')",
    "        with open(path) as log_file:", "            lines = log_file.readlines()",
    "        log.info('read %d lines from %s', len(lines), path)",
    "        result = dut.send_command('show version', timeout=30)",
    "        assert 'Version' in result, result", "    @pytest.mark.parametrize('speed', [10, 100])",
    "    def test_speed(self, dut, speed):", "        dut.configure(interface='eth1', speed=speed)",
    "        assert dut.interface('eth1').speed == speed", "        return dut.close()",
    "def helper(value, default=None):", "    return value if value is not None else default",
    "    try:", "        dut.reload(wait=True)", "    except TimeoutError as error:",
    "        log.warning('reload timed out: %s', error)", "        raise",
    "    values = {key: str(item) for key, item in sorted(data.items())}",
    "    message = f'{dut.name}: {len(values)} values'", "    print(message, file=sys.stderr)",
]


class Table:
    """The token rows and the names the other files draw their values from."""

    def __init__(self, rows, rng):
        n_platforms = max(8, rows // 60)
        self.platforms = ["pf%03d" % i for i in range(n_platforms)]
        self.models = ["md%04d" % i for i in range(max(16, rows // 6))]
        self.rows = []
        for i in range(rows):
            model = rng.choice(self.models)
            platform = self.platforms[int(model[2:]) % n_platforms]
            if rng.random() < 0.1:  # some models sit under a second platform
                platform = rng.choice(self.platforms)
            self.rows.append(("PID-%05d" % i, rng.choice(OSES), platform, model))
        self.pids = [row[0] for row in self.rows]

    def write(self, path):
        with open(path, "w") as f:
            f.write("pid,os,platform,model\n")
            f.writelines(",".join(row) + "\n" for row in self.rows)

    def value(self, rng):
        """A platform value as test code writes it: often a model or pid, sometimes wrong."""
        pick = rng.random()
        if pick < 0.3:
            return rng.choice(self.models)
        if pick < 0.5:
            return rng.choice(self.pids)
        if pick < 0.7:
            return rng.choice(self.platforms)
        if pick < 0.8:
            return rng.choice(["ap", "traffo", "Sindo", "w7755_cl"])
        return "unknown%d" % rng.randrange(1000)


def python_lines(table, rng, count):
    lines = []
    for _ in range(count):
        if rng.random() < 0.01:
            indent = " " * rng.choice([4, 8])
            lines.append(indent + rng.choice([
                'if dut.platform == "{}":', "dut.connect(platform='{}')", 'platform = "{}"',
            ]).format(table.value(rng)))
            if rng.random() < 0.2:
                lines.append(indent + rng.choice(["platform = dut.platform",
                                                  "if os == 'gazrel':"]))
        else:
            lines.append(rng.choice(CODE))
    return "\n".join(lines) + "\n"


def yaml_bed(table, rng):
    out = ["schema_version: 1", "groups:"]
    for g in range(rng.randint(1, 3)):
        values = ", ".join(table.value(rng) for _ in range(rng.randint(1, 4)))
        out += ["  group%d:" % g, "    platforms: [%s]" % values]
    out.append("devices:")
    for d in range(rng.randint(1, 6)):
        out += ["  dut%d:" % d, "    os: %s" % rng.choice(OSES),
                "    platform: %s" % table.value(rng), "    host: 10.0.%d.%d" % (d, g)]
        if rng.random() < 0.5:
            out.append("    model: %s" % rng.choice(table.models))
    return "\n".join(out) + "\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def packages(table, rng, root, count):
    for _ in range(count):
        pid, os_, platform, model = rng.choice(table.rows)
        parts = [os_, platform, model, pid]
        if rng.random() < 0.1:  # an older layout: pid straight under the os
            parts = [os_, pid]
        for depth in range(1, len(parts) + 1):
            path = os.path.join(root, "lib", *parts[:depth], "__init__.py")
            if not os.path.exists(path):
                write(path, DECLARE)


def generate(out, python=20000, yaml=0, package_dirs=0, rows=3000, big_mb=0, seed=1):
    rng = random.Random(seed)
    table = Table(rows, rng)
    os.makedirs(out, exist_ok=True)
    table.write(os.path.join(out, "pid_tokens.csv"))
    root = os.path.join(out, "repo")
    packages(table, rng, root, package_dirs)
    for i in range(yaml):
        write(os.path.join(root, "testbeds", "bed%05d.yaml" % i), yaml_bed(table, rng))
    for i in range(python):
        write(os.path.join(root, "tests", "suite%03d" % (i // 200), "test_%05d.py" % i),
              python_lines(table, rng, rng.randint(50, 400)))
    if big_mb:
        with open(os.path.join(out, "big.py"), "w") as f:
            size = 0
            while size < big_mb * 1_000_000:
                size += f.write(python_lines(table, rng, 1000))
    return os.path.join(out, "pid_tokens.csv"), root


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("--python", type=int, default=20000)
    parser.add_argument("--yaml", type=int, default=0)
    parser.add_argument("--packages", type=int, default=0)
    parser.add_argument("--rows", type=int, default=3000)
    parser.add_argument("--big-mb", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()
    generate(a.out, a.python, a.yaml, a.packages, a.rows, a.big_mb, a.seed)


if __name__ == "__main__":
    main()
