"""Manifest runner fixtures: jobs in a temporary directory, run through the installed
`kestrun-manifest` command, with probe plug-ins registered through real entry points
(dist-info folders on PYTHONPATH)."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from harness import dist_info

KESTRUN_MANIFEST = Path(sys.executable).parent / "kestrun-manifest"
SYSTEM_GROUP = "kestrun.manifest.runtimes.system"

# Plug-ins that report what the runner handed them, or return a fixed result.
PROBE = '''
import json, logging, os, sys
from kestrun.utils.utils import get_runtime_env

def record(profile, manifest, manifest_file, passthrough):
    print("PROBE " + json.dumps({
        "profile": profile, "manifest": manifest, "manifest_class": type(manifest).__name__,
        "manifest_file": manifest_file, "passthrough": passthrough,
        "passthrough_is_custom": passthrough is get_runtime_env().argv.custom,
        "argv": sys.argv, "level": logging.getLevelName(logging.getLogger().level),
        "file_env": os.environ.get("KESTRUN_MANIFEST_FILE"),
        "profile_env": os.environ.get("KESTRUN_MANIFEST_PROFILE"),
    }))
    return 0

class Returns:
    def __init__(self, value):
        self.value = value
    def __call__(self, *args):
        return self.value

def raises(*args):
    raise RuntimeError("probe failed on purpose")
'''

PROBE_RESULTS = {"true": "True", "three": "'3'", "none": "None", "abc": "'abc'", "four": "4"}


class Job:
    """A job directory with its manifests and the plug-in distributions on PYTHONPATH."""

    def __init__(self, root):
        self.root = root
        self.sites = []

    def distribution(self, name, entry_points, module=None, source=None):
        """A dist-info folder registering `entry_points` ({group: {name: target}})."""
        site = dist_info(self.root / "site-{}".format(name), name, entry_points=entry_points,
                         modules={module + ".py": source} if module else None)
        self.sites.append(site)
        return site

    def manifest(self, name="job.tem", **document):
        """Write a manifest (JSON is YAML) of schema version 1; returns its path."""
        document.setdefault("schema_version", 1)
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(document))
        return path

    def _run(self, argv, env, stdout=subprocess.PIPE):
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("DEBUG", "KESTRUN_MANIFEST_FILE", "KESTRUN_MANIFEST_PROFILE")}
        full_env["PYTHONPATH"] = os.pathsep.join(map(str, self.sites))
        full_env.update(env or {})
        return subprocess.run(argv, cwd=self.root, env=full_env, stdout=stdout,
                              stderr=subprocess.PIPE, text=True, timeout=120)

    def python(self, code, env=None):
        """Run a snippet in a fresh interpreter, in the job directory and environment."""
        return self._run([sys.executable, "-c", textwrap.dedent(code)], env)

    def run_into_closed_pipe(self, *args, env=None):
        """Run kestrun-manifest with a standard output whose reader is already gone."""
        read, write = os.pipe()
        os.close(read)
        try:
            return self._run([str(KESTRUN_MANIFEST), *map(str, args)], env, stdout=write)
        finally:
            os.close(write)

    def run(self, *args, env=None):
        """Run kestrun-manifest; `.probe` is what the recording plug-in saw, if it ran."""
        proc = self._run([str(KESTRUN_MANIFEST), *map(str, args)], env)
        probes = [line[6:] for line in proc.stdout.splitlines() if line.startswith("PROBE ")]
        proc.probe = json.loads(probes[0]) if probes else None
        return proc


@pytest.fixture
def job(tmp_path):
    """A job whose probe plug-ins serve the script types "record", "raises" and the
    fixed results of PROBE_RESULTS, under the system runtime."""
    job = Job(tmp_path)
    entries = {"record": "kestrun_probe:record", "raises": "kestrun_probe:raises"}
    entries.update({name: "kestrun_probe:" + name for name in PROBE_RESULTS})
    results = "".join("{} = Returns({})\n".format(n, v) for n, v in PROBE_RESULTS.items())
    job.distribution("probe", {SYSTEM_GROUP: entries}, "kestrun_probe", PROBE + results)
    return job


@pytest.fixture
def recorded(job):
    """A job whose manifest "job.tem" runs the recording probe, with profiles dev and prod."""
    job.manifest(type="record", script="job.py",
                 profiles={"dev": {"runtime": "local"}, "prod": {}},
                 runtimes={"local": {"type": "system"}})
    return job
