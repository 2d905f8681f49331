"""Memory kept by fresh module objects of the compiled modules, as test isolation makes them
(`module_from_spec` + `exec_module`, never put in sys.modules), once nothing refers to them.

Run with the interpreter of the environment where kestrun is installed:
    .venv/bin/python bench/fresh_modules.py [--count N]
For each module it prints the growth of the resident set over N fresh module objects and how
many of their namespaces the collector could not free.
"""
import argparse
import gc
import importlib.util
import resource
import weakref

MODULES = ["kestrun.cli.formatter", "kestrun.cli.commands.version.update",
           "kestrun.manifest.manifest", "kestrun.catalog",
           "kestrun.cli.commands.migrate.abstract"]


def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() / 2**20


class Probe:
    """Put into a module's namespace: it lives exactly as long as that namespace."""


def fresh(name):
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    probe = module.__dict__["_probe"] = Probe()
    return weakref.ref(probe)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=3000)
    count = parser.parse_args().count
    for name in MODULES:
        importlib.import_module(name)  # what the module itself imports stays loaded anyway
        fresh(name)
        gc.collect()
        before = resident_mb()
        alive = []
        for _ in range(count):
            alive.append(fresh(name))
        gc.collect()
        kept = sum(ref() is not None for ref in alive)
        print("{:40} +{:6.1f} MB over {} fresh modules, {} not freed".format(
            name, resident_mb() - before, count, kept))


if __name__ == "__main__":
    main()
