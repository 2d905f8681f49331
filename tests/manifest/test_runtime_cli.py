"""kestrun-manifest end to end: exit statuses, the run's checks, pass-through, environment."""
import os
from pathlib import Path

import pytest

from manifest_jobs import SYSTEM_GROUP, job, recorded  # noqa: F401 (fixtures)

from kestrun.manifest.runtime import ManifestRuntime

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "hello" / "hello.tem"


def records(proc):
    """The run's log records, whichever stream the screen handler gives each level."""
    return proc.stdout + proc.stderr


@pytest.mark.parametrize("args", [[], ["--help"]])
def test_without_manifest_name_prints_help_and_succeeds(job, args):
    proc = job.run(*args)
    assert proc.returncode == 0
    assert proc.stdout.startswith("usage: kestrun-manifest")
    assert ManifestRuntime.CLI_DESCRIPTION in proc.stdout
    assert "Manifest Options:" in proc.stdout


def test_option_without_value_is_a_usage_error(recorded):
    proc = recorded.run("job.tem", "--profile")
    assert proc.returncode == 2
    assert "--profile: expected one argument" in proc.stderr
    assert proc.probe is None


def _directory(job):
    (job.root / "x.tem").mkdir()


def _upper_suffix(job):
    job.manifest("job.TEM", type="record")


def _bare_suffix(job):
    job.manifest(".tem", type="record")


def _profiles(job):
    job.manifest(type="record", profiles={"dev": {}, "prod": {}})


def _runtime(runtime_type):
    def setup(job):
        job.manifest(type="record", profiles={"dev": {"runtime": "r"}},
                     runtimes={"r": {"type": runtime_type}})
    return setup


@pytest.mark.parametrize("setup, args, record", [
    (lambda job: None, ["missing.tem"], "Manifest file 'missing.tem' does not exist"),
    (_directory, ["x.tem"], "Manifest file 'x.tem' does not exist"),
    (_upper_suffix, ["job.TEM"], "Manifest file must have .tem extension"),
    (_bare_suffix, [".tem"], "Manifest file must have .tem extension"),
    (_profiles, ["job.tem", "--profile", "nope"],
     "nope is not a valid profile, vailable profiles: ['dev', 'prod']"),
    (_runtime("docker"), ["job.tem", "--profile", "dev"],
     "No manifest runtime available for script type 'record' with runtime 'docker'"),
    (_runtime("virtualenv"), ["job.tem", "--profile", "dev"],
     "No manifest runtime available for script type 'record' with runtime 'virtualenv'"),
    (lambda job: job.manifest(type="perl"), ["job.tem"],
     "No manifest runtime available for script type 'perl' with runtime 'system'"),
    (lambda job: job.manifest(), ["job.tem"],
     "No manifest runtime available for script type 'None' with runtime 'system'"),
    # An unrecognised option takes no value: "bar" is the manifest name.
    (lambda job: job.manifest(type="record"), ["--foo", "bar", "job.tem"],
     "Manifest file 'bar' does not exist"),
])
def test_failed_checks_log_an_error_and_exit_1(job, setup, args, record):
    setup(job)
    proc = job.run(*args)
    assert (proc.returncode, records(proc).splitlines()[-1:]) == (1, [record])
    assert "kestrun-manifest:" not in proc.stderr
    assert proc.probe is None


@pytest.mark.parametrize("script_type, status", [
    ("true", 1), ("three", 3), ("none", 0), ("abc", 0), ("four", 4)])
def test_plugin_result_becomes_the_exit_status(job, script_type, status):
    job.manifest(type=script_type)
    proc = job.run("job.tem")
    assert (proc.returncode, proc.stderr) == (status, "")


@pytest.mark.parametrize("text, line", [
    ("schema_version: 1\ntype: [unclosed\n",
     'kestrun-manifest: job.tem: ParserError: while parsing a flow sequence in "job.tem", line 2,'
     ' column 7 did not find expected \',\' or \']\' in "job.tem", line 3, column 1'),
    ("type: record\n",
     "kestrun-manifest: job.tem: LoaderError: document is missing the key 'schema_version'"),
    ("schema_version: 2\ntype: record\n",
     "kestrun-manifest: job.tem: LoaderError: unsupported schema version 2; supported: 1"),
    ("schema_version: 1\ntype: record\narguments:\n  - {a: 1, b: 2}\n",
     "kestrun-manifest: job.tem: ValueError: {'a': 1, 'b': 2} argument may only contain a single"
     " key value pair"),
    ('{"schema_version": 1, "type": "raises"}',
     "kestrun-manifest: job.tem: RuntimeError: probe failed on purpose"),
], ids=["malformed", "no-version", "version-2", "bad-arguments", "plugin-raises"])
def test_failed_run_is_one_error_line_and_status_1(job, text, line):
    (job.root / "job.tem").write_text(text)
    proc = job.run("job.tem")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", line + "\n")
    assert proc.probe is None


@pytest.mark.parametrize("args, env", [(["-v"], {}), ([], {"DEBUG": "1"})])
def test_failed_run_shows_the_traceback_under_the_debug_switch(job, args, env):
    job.manifest(type="raises")
    proc = job.run("job.tem", *args, env=env)
    assert proc.returncode == 1
    assert proc.stderr.startswith("Traceback (most recent call last):\n")
    assert proc.stderr.endswith("RuntimeError: probe failed on purpose\n"
                                "kestrun-manifest: job.tem: RuntimeError: probe failed on purpose\n")


def test_plugin_that_fails_to_load_stops_the_run_before_the_manifest_checks(job):
    job.distribution("broken", {SYSTEM_GROUP: {"broken": "no_such_module:run"}})
    proc = job.run("missing.tem")
    assert proc.returncode == 1
    assert ("\nError loading manifest plugin 'broken' entrypoint 'no_such_module'\n\nTraceback"
            in records(proc))
    assert "ModuleNotFoundError: No module named 'no_such_module'" in records(proc)
    assert "does not exist" not in records(proc)
    assert proc.stderr.splitlines()[-1] == (
        "kestrun-manifest: missing.tem: ModuleNotFoundError: No module named 'no_such_module'")


@pytest.mark.parametrize("args", [
    ["job.tem"],                             # the plug-in's print meets the closed pipe
    [EXAMPLE, "--profile", "dev"],           # the job meets it in its own process
], ids=["plugin", "example-job"])
def test_closed_output_pipe_ends_quietly_with_status_141(recorded, args):
    proc = recorded.run_into_closed_pipe(*args)
    assert (proc.returncode, proc.stderr) == (141, "")


def test_closed_output_pipe_with_debug_records(job):
    proc = job.run_into_closed_pipe(EXAMPLE, "--profile", "dev", "-v")
    assert (proc.returncode, proc.stderr) == (141, "")


@pytest.mark.parametrize("order, status", [(("a", "b"), 12), (("b", "a"), 11)])
def test_last_registration_of_a_script_type_wins(job, order, status):
    sources = {"a": "run = lambda *args: 11\n", "b": "run = lambda *args: 12\n"}
    for name in order:
        job.distribution("dup_" + name, {SYSTEM_GROUP: {"dup": "dup_{}:run".format(name)}},
                         "dup_" + name, sources[name])
    job.manifest(type="dup")
    assert job.run("job.tem").returncode == status


@pytest.mark.parametrize("args, passthrough", [
    (["job.tem", "--profile", "dev", "-x", "1"], ["-x", "1"]),
    (["job.tem", "extra"], ["extra"]),
    (["--foo", "job.tem", "--help"], ["--foo", "--help"]),
    (["job.tem", "--prof", "dev"], []),
])
def test_passthrough_reaches_the_plugin_argv_and_runtime_env(recorded, args, passthrough):
    probe = recorded.run(*args).probe
    assert probe["passthrough"] == passthrough
    assert probe["passthrough_is_custom"]
    assert probe["argv"][1:] == passthrough
    assert os.path.basename(probe["argv"][0]) == "kestrun-manifest"
    assert probe["manifest_file"] == "job.tem"
    assert probe["manifest_class"] == "NestedAttrDict"


def test_plugin_receives_profile_and_manifest_with_job_options(recorded):
    probe = recorded.run("job.tem", "--prof", "dev", "--save-job-json", "out.json",
                         "--follow-symlink").probe
    assert probe["profile"] == {"runtime": "local"}
    assert probe["manifest"]["SAVE_JOB_JSON"] == "out.json"
    assert probe["manifest"]["follow_symlink"] is True
    assert probe["profile_env"] == "dev"


def test_without_options_plugin_gets_empty_profile_and_manifest_values_stay(job):
    job.manifest(type="record", SAVE_JOB_JSON="kept.json", follow_symlink="kept")
    probe = job.run("job.tem", env={"KESTRUN_MANIFEST_PROFILE": "inherited"}).probe
    assert probe["profile"] == {}
    assert (probe["manifest"]["SAVE_JOB_JSON"], probe["manifest"]["follow_symlink"]) == (
        "kept.json", "kept")
    assert probe["profile_env"] == "inherited"


def test_empty_profile_name_leaves_the_profile_variable_alone(recorded):
    probe = recorded.run("job.tem", "--profile", "").probe
    assert (probe["profile"], probe["profile_env"]) == ({}, None)


def test_manifest_file_variable_resolves_symbolic_links(recorded):
    (recorded.root / "links").mkdir()
    (recorded.root / "links" / "link.tem").symlink_to(recorded.root / "job.tem")
    probe = recorded.run("links/link.tem").probe
    assert probe["manifest_file"] == "links/link.tem"
    assert probe["file_env"] == str((recorded.root / "job.tem").resolve())


def test_environment_is_set_before_the_profile_check(recorded):
    proc = recorded.python("""
        import os
        from kestrun.manifest.runtime import manifest_runtime
        try:
            manifest_runtime.main(["job.tem", "--profile", "nope"])
        except SystemExit as exit:
            print(exit.code, os.environ["KESTRUN_MANIFEST_FILE"],
                  os.environ["KESTRUN_MANIFEST_PROFILE"])
    """)
    assert proc.stdout.splitlines()[-1] == "1 {} nope".format(recorded.root / "job.tem")


@pytest.mark.parametrize("passthrough, debug, level", [
    ([], None, "INFO"),
    (["-v"], None, "DEBUG"),
    (["-vv"], None, "DEBUG"),
    (["--no-verify"], None, "DEBUG"),
    (["x-vy"], None, "DEBUG"),
    ([], "0", "DEBUG"),
    ([], "", "INFO"),
])
def test_logging_level_from_passthrough_text_and_debug_variable(recorded, passthrough, debug,
                                                                level):
    env = {} if debug is None else {"DEBUG": debug}
    proc = recorded.run("job.tem", *passthrough, env=env)
    assert proc.probe["level"] == level
    assert ("Profiles: {'dev': {'runtime': 'local'}, 'prod': {}}" in proc.stdout) == (
        level == "DEBUG")
    assert ("Loaded plugin for script type 'record' with runtime 'system'" in proc.stdout) == (
        level == "DEBUG")
