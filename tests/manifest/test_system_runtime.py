"""The bundled "python" plug-in of the system runtime, and the example job."""
import json
import sys
from pathlib import Path

import pytest

from manifest_jobs import job  # noqa: F401 (fixture)

from kestrun.datastructures import NestedAttrDict
from kestrun.manifest.runtimes.system import build_command_line

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "hello" / "hello.tem"


# Profile arguments override the manifest's, pass-through ones override both; plain items last.
@pytest.mark.parametrize("manifest, profile, expected", [
    ({"arguments": {"greeting": "Hi", "shout": True, "quiet": False, "skip": None}}, {},
     ["--greeting", "Hi", "--shout", "--x", "y"]),
    ({"arguments": [{"tag": ["a", "b"]}, "plain", 3, {"-v": True}]}, {"arguments": {"n": 1}},
     ["--tag", "a", "b", "-v", "--n", "1", "--x", "y", "plain", "3"]),
    ({"arguments": [{"x": "manifest"}, {"n": 1}]}, {"arguments": [{"n": 2}]},
     ["--x", "y", "--n", "2"]),
    ({}, {}, ["--x", "y"]),
])
def test_build_command_line(manifest, profile, expected):
    manifest = NestedAttrDict(manifest, script="job.py")
    argv = build_command_line(NestedAttrDict(profile), manifest, "dir/job.tem", ["--x", "y"])
    assert argv == [sys.executable, str(Path("dir") / "job.py")] + expected


def test_script_follows_the_manifest_link_when_asked(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "job.tem").symlink_to(tmp_path / "real" / "job.tem")
    manifest = NestedAttrDict(script="job.py")
    link = str(tmp_path / "job.tem")
    assert build_command_line({}, manifest, link, [])[1] == str(tmp_path / "job.py")
    manifest.update({"follow_symlink": True})
    assert build_command_line({}, manifest, link, [])[1] == str(tmp_path / "real" / "job.py")


@pytest.mark.parametrize("document, args, line", [
    ({"type": "python"}, [], "job.tem: ValueError: Manifest 'job.tem' names no script to run"),
    ({"type": "python", "script": "job.py"}, ["--save-job-json", "nodir/job.json"],
     "job.tem: FileNotFoundError: [Errno 2] No such file or directory: 'nodir/job.json'"),
], ids=["no-script", "save-job-json-in-missing-directory"])
def test_run_that_cannot_start_the_job_fails_with_one_line(job, document, args, line):
    job.manifest(**document)
    proc = job.run("job.tem", *args)
    assert (proc.returncode, proc.stderr) == (1, "kestrun-manifest: {}\n".format(line))


@pytest.mark.parametrize("args, status, lines", [
    (["--profile", "dev"], 0, ["Hello, developer!", "manifest: {}".format(EXAMPLE),
                               "profile: dev"]),
    (["--profile", "prod", "--fail"], 3, ["HELLO, PRODUCTION!"]),
    (["--name", "you", "-v"], 0,
     ["Hello, you!", "profile: (none)", "arguments: ['--greeting', 'Hello', '--name', 'you',"
      " '-v']"]),
])
def test_example_job(job, args, status, lines):
    proc = job.run(EXAMPLE, *args)
    assert proc.returncode == status, proc.stderr
    output = proc.stdout.splitlines()
    assert all(line in output for line in lines), output


def test_save_job_json_writes_the_command_line(job):
    proc = job.run(EXAMPLE, "--save-job-json", "job.json")
    assert proc.returncode == 0
    saved = json.loads((job.root / "job.json").read_text())
    assert saved["argv"][1:] == [str(EXAMPLE.parent / "hello.py"), "--greeting", "Hello"]
