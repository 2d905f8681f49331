"""The `kestrun` command: finds its commands and command groups through entry points.

Top-level commands and groups come from the entry-point group "kestrun.cli.commands"; a
group's members are its `SUBCOMMANDS` and the entry points of its `SUBCMDS_ENTRYPOINT`.
Only the command that runs is loaded; help loads what it lists. A command that fails to
load is reported when it is asked for or listed, and never stops the others from working.

Exit statuses: 0 done, 1 the command failed, 2 a usage error, 130 interrupted (143 by
SIGTERM), 141 the reader of the output went away (as for a tool ended by SIGPIPE).
"""
import argparse
import logging
import os
import signal
import sys
import sysconfig
import traceback

from ..log import divert_to_devnull, managed_handlers
from ..utils.import_utils import entry_points
from .base import CommandWithSubcommands, Subcommand
from .formatter import CustomHelpFormatter

COMMANDS_ENTRYPOINT = "kestrun.cli.commands"

USAGE = "kestrun [-v | -q] [-h] <command> [<subcommand>] [options]"

DESCRIPTION = "Kestrun test-automation toolkit. `kestrun <command> --help` shows a command's help."

OUTPUT_CLOSED = 141
INTERRUPTED = 130
TERMINATED = 143


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the command runs, so that it stops as it does on Ctrl-C."""


def _terminate(signum, frame):
    raise Terminated()


def _configure_logging(verbosity):
    root = logging.getLogger()
    screen = managed_handlers.screen
    if screen not in root.handlers:
        root.addHandler(screen)
    if verbosity > 0:
        root.setLevel(logging.DEBUG)
    elif verbosity < 0:
        root.setLevel(logging.WARNING)
    else:
        root.setLevel(logging.INFO)


def _is_command(obj):
    """A Subcommand class, or a factory (any other callable) that returns a command."""
    if isinstance(obj, type):
        return issubclass(obj, Subcommand)
    return callable(obj)


def _describe_failure(exc):
    """The failure as `Type: message`, a type outside the builtins with its module: a bare
    `error: missing )` (re.error) would read as part of the message."""
    kind = type(exc)
    name = kind.__qualname__
    if kind.__module__ != "builtins":
        name = f"{kind.__module__}.{name}"
    return f"{name}: {exc}"


class _Entry:
    """One command or group, loaded on first use; a load failure is kept, not raised."""

    def __init__(self, name, loader):
        self.name = name
        self._loader = loader
        self._loaded = False
        self.obj = None
        self.error = None

    def load(self):
        if not self._loaded:
            self._loaded = True
            try:
                self.obj = self._loader()
            except Exception as exc:  # noqa: BLE001 (a broken plug-in must not break the command)
                self.error = exc
        return self.obj

    @property
    def is_group(self):
        obj = self.load()
        return isinstance(obj, type) and (issubclass(obj, CommandWithSubcommands)
                                          or hasattr(obj, "SUBCMDS_ENTRYPOINT"))

    def summary(self):
        obj = self.load()
        if self.error is not None:
            return f"(unavailable: {_describe_failure(self.error)})"
        return getattr(obj, "help", None) or ""


def _entries_from(group):
    entries = {}
    for ep in entry_points(group):
        entries[ep.name] = _Entry(ep.name, ep.load)
    return entries


def _members(group_cls):
    members = {}
    for member in getattr(group_cls, "SUBCOMMANDS", None) or []:
        name = getattr(member, "name", None) or member.__name__
        members[name] = _Entry(name, lambda member=member: member)
    group = getattr(group_cls, "SUBCMDS_ENTRYPOINT", None)
    if group:
        members.update(_entries_from(group))
    return members


def _global_parser():
    parser = argparse.ArgumentParser(prog="kestrun", usage=USAGE, description=DESCRIPTION,
                                     formatter_class=CustomHelpFormatter, add_help=False)
    # Help is a plain switch: the listing it shows loads every command, which a command
    # line that only runs one of them must not pay for.
    parser.add_argument("-h", "--help", action="store_true",
                        help="show this help message and exit")
    volume = parser.add_mutually_exclusive_group()
    volume.add_argument("-v", "--verbose", action="count", default=0,
                        help="show debug records (and a failing command's traceback)")
    volume.add_argument("-q", "--quiet", action="count", default=0,
                        help="show only warnings and errors")
    return parser


def _group_parser(name, group_cls):
    return argparse.ArgumentParser(
        prog="kestrun " + name, usage=f"kestrun {name} <subcommand> [options]",
        description=getattr(group_cls, "help", None), formatter_class=CustomHelpFormatter)


def _print_help(parser, title, entries):
    """The parser's help, with `entries` listed under `title`, in name order."""
    if entries:
        listing = parser.add_subparsers(title=title, metavar="")
        for name in sorted(entries):
            # Help texts are %-templates to argparse; a plug-in's text is plain text.
            summary = entries[name].summary().replace("%", "%%")
            listing.add_parser(name, help=summary or None)
    # Not print_help: some versions of argparse drop a failed write, and a closed output
    # pipe must end the command with its own status.
    sys.stdout.write(parser.format_help())


def _split_global_options(argv):
    """The options before the command word, and the words from it on."""
    index = 0
    while index < len(argv) and argv[index].startswith("-"):
        index += 1
    return argv[:index], argv[index:]


def _unavailable(what, entry):
    failure = _describe_failure(entry.error)
    sys.stderr.write(f"kestrun: {what} '{entry.name}' is unavailable: {failure}\n")
    return 1


def _run_command(entry, prog, argv, verbosity):
    cls = entry.load()
    if entry.error is not None:
        return _unavailable("command", entry)
    if not _is_command(cls):
        sys.stderr.write(f"kestrun: command '{entry.name}' is not a command\n")
        return 1
    _configure_logging(verbosity)
    try:
        command = cls(prog=prog, verbosity=verbosity)
    except Exception as exc:  # noqa: BLE001 (reported as a command that failed to load)
        entry.error = exc
        return _unavailable("command", entry)
    args = command.parser.parse_args(argv)
    try:
        command.run(args)
    except Terminated:
        sys.stderr.write("\nTerminated\n")
        return TERMINATED
    except KeyboardInterrupt:
        sys.stderr.write("\nInterrupted\n")
        return INTERRUPTED
    except BrokenPipeError:
        raise
    except Exception as exc:  # noqa: BLE001 (the user gets one line, -v the traceback)
        if verbosity > 0:
            traceback.print_exc()
        sys.stderr.write(f"kestrun: error: {_describe_failure(exc)}\n")
        return 1
    return 0


def _run_group(entry, argv, verbosity):
    name = entry.name
    members = _members(entry.obj)
    parser = _group_parser(name, entry.obj)
    wants_help = bool(argv) and argv[0] in ("-h", "--help")
    if wants_help or (not argv and members):
        if not members:
            parser.epilog = "No command is installed for this group."
        _print_help(parser, "subcommands", members)
        return 0
    if not members:
        group = getattr(entry.obj, "SUBCMDS_ENTRYPOINT", "")
        sys.stderr.write(f"kestrun: no command is installed for '{name}' (packages add them "
                         f"under the entry-point group '{group}')\n")
        return 1
    member = members.get(argv[0])
    if member is None:
        parser.error(f"unknown subcommand '{argv[0]}'")
    return _run_command(member, f"kestrun {name} {argv[0]}", argv[1:], verbosity)


def run(argv):
    """Runs one `kestrun` command line; returns the exit status."""
    options, rest = _split_global_options(argv)
    parser = _global_parser()
    parsed = parser.parse_args(options)
    verbosity = parsed.verbose - parsed.quiet
    commands = _entries_from(COMMANDS_ENTRYPOINT)
    if parsed.help or not rest:
        _print_help(parser, "commands", commands)
        return 0
    name, rest = rest[0], rest[1:]
    entry = commands.get(name)
    if entry is None:
        parser.error(f"unknown command '{name}'")
    entry.load()
    if entry.error is not None:
        return _unavailable("command", entry)
    if entry.is_group:
        return _run_group(entry, rest, verbosity)
    return _run_command(entry, "kestrun " + name, rest, verbosity)


def _own_scripts_first_on_path():
    """Child processes find this environment's tools (its pip3) first.

    Run as .venv/bin/kestrun without activating .venv, PATH may name another
    environment's installer first, and an installer run would act on that one.
    """
    scripts = sysconfig.get_path("scripts")
    rest = [part for part in os.environ.get("PATH", "").split(os.pathsep) if part != scripts]
    os.environ["PATH"] = os.pathsep.join([scripts] + rest)


def _finish(status):
    """`status`, or OUTPUT_CLOSED when standard output lost its reader on the way."""
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        divert_to_devnull(sys.stdout)
        return OUTPUT_CLOSED
    return OUTPUT_CLOSED if managed_handlers.screen.output_lost else status


def main(argv=None):
    """Console entry point of `kestrun`."""
    _own_scripts_first_on_path()
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        status = run(sys.argv[1:] if argv is None else list(argv))
    except SystemExit as exc:  # argparse's help and usage errors, a command's own exit
        status = exc.code
    except BrokenPipeError:
        divert_to_devnull(sys.stdout)
        status = OUTPUT_CLOSED
    finally:
        signal.signal(signal.SIGTERM, previous)
    sys.exit(_finish(status))
