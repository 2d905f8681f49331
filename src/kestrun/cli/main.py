"""The `kestrun` command: finds its commands and command groups through entry points.

Top-level commands and groups come from the entry-point group "kestrun.cli.commands"; a
group's members are its `SUBCOMMANDS` and the entry points of its `SUBCMDS_ENTRYPOINT`.
A command that fails to load is reported when it is asked for or listed, and never stops
the others from working.
"""
import logging
import os
import sys
import sysconfig
import traceback

from ..utils.import_utils import entry_points
from .base import CommandWithSubcommands, Subcommand

COMMANDS_ENTRYPOINT = "kestrun.cli.commands"

USAGE = "usage: kestrun [-v | -q] [-h] <command> [<subcommand>] [options]"


class _StreamsHandler(logging.Handler):
    """Progress and findings on standard output, errors on standard error."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter("%(message)s"))

    def emit(self, record):
        try:
            stream = sys.stderr if record.levelno >= logging.ERROR else sys.stdout
            stream.write(self.format(record) + "\n")
            stream.flush()
        except Exception:
            self.handleError(record)


def _configure_logging(verbosity):
    root = logging.getLogger()
    if not any(isinstance(h, _StreamsHandler) for h in root.handlers):
        root.addHandler(_StreamsHandler())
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
    return "{}: {}".format(type(exc).__name__, exc)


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
            except Exception as exc:  # a broken plug-in must not break the command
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
            return "(unavailable: {})".format(_describe_failure(self.error))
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


def _print_listing(title, usage, entries):
    print(usage)
    print()
    print(title)
    width = max([len(name) for name in entries] + [8])
    for name in sorted(entries):
        print("  {}  {}".format(name.ljust(width), entries[name].summary()).rstrip())


def _split_global_options(argv):
    verbosity, wants_help, index = 0, False, 0
    while index < len(argv) and argv[index].startswith("-"):
        word = argv[index]
        if word in ("-h", "--help"):
            wants_help = True
        elif word in ("--verbose",) or (word.startswith("-v") and set(word[1:]) == {"v"}):
            verbosity += 1 if word == "--verbose" else len(word) - 1
        elif word in ("--quiet",) or (word.startswith("-q") and set(word[1:]) == {"q"}):
            verbosity -= 1 if word == "--quiet" else len(word) - 1
        else:
            raise SystemExit("{}\nkestrun: error: unknown option {}".format(USAGE, word))
        index += 1
    return verbosity, wants_help, argv[index:]


def _unavailable(what, entry):
    sys.stderr.write("kestrun: {} '{}' is unavailable: {}\n".format(
        what, entry.name, _describe_failure(entry.error)))
    return 1


def _run_command(entry, prog, argv, verbosity):
    cls = entry.load()
    if entry.error is not None:
        return _unavailable("command", entry)
    if not _is_command(cls):
        sys.stderr.write("kestrun: command '{}' is not a command\n".format(entry.name))
        return 1
    try:
        command = cls(prog=prog, verbosity=verbosity)
    except Exception as exc:
        entry.error = exc
        return _unavailable("command", entry)
    args = command.parser.parse_args(argv)
    _configure_logging(verbosity)
    try:
        command.run(args)
    except KeyboardInterrupt:
        sys.stderr.write("\nInterrupted\n")
        return 130
    except Exception as exc:
        if verbosity > 0:
            traceback.print_exc()
        sys.stderr.write("kestrun: error: {}\n".format(_describe_failure(exc)))
        return 1
    return 0


def run(argv):
    verbosity, wants_help, rest = _split_global_options(argv)
    commands = _entries_from(COMMANDS_ENTRYPOINT)
    if not rest:
        _print_listing("commands:", USAGE, commands)
        return 0 if wants_help or not argv else 2
    name, rest = rest[0], rest[1:]
    entry = commands.get(name)
    if entry is None:
        sys.stderr.write("{}\nkestrun: error: unknown command '{}'\n".format(USAGE, name))
        return 2
    entry.load()
    if entry.error is not None:
        return _unavailable("command", entry)
    if not entry.is_group:
        return _run_command(entry, "kestrun " + name, rest, verbosity)

    members = _members(entry.obj)
    group_usage = "usage: kestrun {} <subcommand> [options]".format(name)
    if not rest or rest[0] in ("-h", "--help"):
        _print_listing("{} subcommands:".format(name), group_usage, members)
        return 0 if rest or wants_help else 2
    member = members.get(rest[0])
    if member is None:
        sys.stderr.write("{}\nkestrun: error: unknown subcommand '{} {}'\n".format(
            group_usage, name, rest[0]))
        return 2
    return _run_command(member, "kestrun {} {}".format(name, rest[0]), rest[1:], verbosity)


def _own_scripts_first_on_path():
    """Child processes find this environment's tools (its pip3) first.

    Run as .venv/bin/kestrun without activating .venv, PATH may name another
    environment's installer first, and an installer run would act on that one.
    """
    scripts = sysconfig.get_path("scripts")
    rest = [part for part in os.environ.get("PATH", "").split(os.pathsep) if part != scripts]
    os.environ["PATH"] = os.pathsep.join([scripts] + rest)


def main(argv=None):
    """Console entry point of `kestrun`."""
    _own_scripts_first_on_path()
    sys.exit(run(sys.argv[1:] if argv is None else list(argv)))
