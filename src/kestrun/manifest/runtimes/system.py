"""The "system" runtime for Python job scripts: runs the manifest's script with this interpreter.

Registered under the entry-point group "kestrun.manifest.runtimes.system" as the script type
"python". The manifest names the script under `script`, relative to the manifest's directory;
the script gets the manifest's `arguments`, then the chosen profile's, then the arguments that
the runner passed through, and its exit status becomes the runner's.
"""
import json
import logging
import subprocess
import sys
from pathlib import Path

__all__ = ["run", "build_command_line"]

logger = logging.getLogger(__name__)


def _argument_words(arguments):
    """Command-line words of an `arguments` value (a mapping, or a list of one-key mappings
    and plain items): name -> --name value; True -> a bare flag; None/False -> nothing."""
    if isinstance(arguments, dict):
        arguments = [{name: value} for name, value in arguments.items()]
    words = []
    for item in arguments or []:
        if not isinstance(item, dict):
            words.append(str(item))
            continue
        for name, value in item.items():
            option = name if name.startswith("-") else "--" + name
            if value is True:
                words.append(option)
            elif isinstance(value, list):
                words += [option] + [str(v) for v in value]
            elif value is not None and value is not False:
                words += [option, str(value)]
    return words


def _script_path(manifest, manifest_file):
    script = manifest.get("script")
    if not script:
        raise ValueError("Manifest '{}' names no script to run".format(manifest_file))
    manifest_path = Path(manifest_file)
    if manifest.get("follow_symlink"):
        manifest_path = manifest_path.resolve()
    return manifest_path.parent / script


def build_command_line(profile, manifest, manifest_file, passthrough):
    """The job's argument vector: this interpreter, the script and its arguments."""
    return ([sys.executable, str(_script_path(manifest, manifest_file))]
            + _argument_words(manifest.get("arguments"))
            + _argument_words(profile.get("arguments"))
            + list(passthrough))


def run(profile, manifest, manifest_file, passthrough):
    """Run the job and return its exit status."""
    command = build_command_line(profile, manifest, manifest_file, passthrough)
    save_to = manifest.get("SAVE_JOB_JSON")
    if save_to:
        with open(save_to, "w") as stream:
            json.dump({"argv": command}, stream, indent=2)
    logger.debug("Running %s", command)
    return subprocess.call(command)
