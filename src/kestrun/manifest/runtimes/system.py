"""The "system" runtime for Python job scripts: runs the manifest's script with this interpreter.

Registered under the entry-point group "kestrun.manifest.runtimes.system" as the script type
"python". The manifest names the script under `script`, relative to the manifest's directory;
the script gets the manifest's `arguments`, overridden by the chosen profile's and then by the
arguments that the runner passed through, and its exit status becomes the runner's.
"""
import json
import logging
import shlex
import subprocess
import sys
from pathlib import Path

from kestrun.manifest.manifest import (combine_cli_args_and_script_arguments,
                                       generate_argument_string, normalize_arguments,
                                       parse_cli_args)

__all__ = ["run", "build_command_line"]

logger = logging.getLogger(__name__)


def _script_path(manifest, manifest_file):
    script = manifest.get("script")
    if not script:
        raise ValueError("Manifest '{}' names no script to run".format(manifest_file))
    manifest_path = Path(manifest_file)
    if manifest.get("follow_symlink"):
        manifest_path = manifest_path.resolve()
    return manifest_path.parent / script


def build_command_line(profile, manifest, manifest_file, passthrough):
    """The job's argument vector: this interpreter, the script and its arguments.

    The manifest's arguments, overridden by the profile's, then by the pass-through
    arguments, are written as one argument string and split back into words; plain items
    of the manifest and the profile come last.
    """
    script_arguments, appends = normalize_arguments(manifest.get("arguments", {}))
    overrides, profile_appends = normalize_arguments(profile.get("arguments", {}))
    # A mapping comes back as the manifest's own object: lay the profile over a copy.
    script_arguments = dict(script_arguments)
    script_arguments.update(overrides)
    combined = combine_cli_args_and_script_arguments(parse_cli_args(list(passthrough)),
                                                     script_arguments)
    return ([sys.executable, str(_script_path(manifest, manifest_file))]
            + shlex.split(generate_argument_string(combined))
            + [str(item) for item in appends + profile_appends])


def run(profile, manifest, manifest_file, passthrough):
    """Run the job and return its exit status."""
    command = build_command_line(profile, manifest, manifest_file, passthrough)
    save_to = manifest.get("SAVE_JOB_JSON")
    if save_to:
        with open(save_to, "w") as stream:
            json.dump({"argv": command}, stream, indent=2)
    logger.debug("Running %s", command)
    return subprocess.call(command)
