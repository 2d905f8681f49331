"""Utilities for the toolkit's commands: running command lines, prompting, tables."""
import contextlib
import os
import signal
import subprocess
import sys

__all__ = ["CommandError", "CommandOutput", "cmd", "yes_or_no", "format_table"]


class CommandError(subprocess.CalledProcessError):
    """A command line that ended with a non-zero status; carries the status and output."""

    def __str__(self):
        text = "Command '{}' failed with exit status {}".format(self.cmd, self.returncode)
        output = (self.output or "").strip()
        return text + (":\n" + output if output else "")


class CommandOutput(str):
    """Standard output of a command, with its standard error kept apart as `stderr`.

    Installers warn on standard error and still exit 0 (an index they could not reach), so
    a caller that parses the output alone may need to see what else the command said.
    """

    stderr = ""

    def __new__(cls, stdout, stderr):
        text = super().__new__(cls, stdout)
        text.stderr = stderr
        return text


def cmd(command, env=None, incl_stderr=True):
    """Run one command line through the shell, wait, and return its output text.

    `env` None inherits the process environment. With `incl_stderr` false the result is
    standard output alone, a CommandOutput whose `stderr` holds the standard error
    (which also reaches the exception on failure).

    The command leads a session of its own, so the terminal's Ctrl-C reaches the caller
    alone: an installer stopped half-way can leave a package half-installed, and the caller
    decides. When the caller is interrupted while it waits, the command and whatever it
    started are stopped before the interrupt goes on.
    """
    with subprocess.Popen(
        command,
        shell=True,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if incl_stderr else subprocess.PIPE,
        universal_newlines=True,
        start_new_session=True,
    ) as child:
        try:
            stdout, stderr = child.communicate()
        except BaseException:
            _stop(child)
            raise
    if child.returncode != 0:
        output = stdout
        if not incl_stderr and stderr:
            output = (output or "") + stderr
        raise CommandError(child.returncode, command, output=output)
    if not incl_stderr:
        return CommandOutput(stdout, stderr or "")
    return stdout


def _stop(child):
    """End a command started by cmd, with the process group it leads."""
    if child.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
    child.wait()


_ANSWERS = {"y": True, "yes": True, "n": False, "no": False}


def yes_or_no(question, default="no"):
    """Ask `question` on the terminal; return True for yes.

    Without a terminal (or at end of input) the default answer is taken.
    """
    if default not in ("yes", "no", None):
        raise ValueError("invalid default answer: {!r}".format(default))
    hint = {"yes": " [Y/n] ", "no": " [y/N] ", None: " [y/n] "}[default]
    while True:
        sys.stdout.write(question + "?" + hint)
        sys.stdout.flush()
        line = sys.stdin.readline() if sys.stdin else ""
        if not line:
            sys.stdout.write("\n")
            return default == "yes"
        answer = line.strip().lower()
        if not answer and default is not None:
            return default == "yes"
        if answer in _ANSWERS:
            return _ANSWERS[answer]
        sys.stdout.write("Please answer 'yes' or 'no'.\n")


def format_table(rows, headers):
    """Lines of a table: the titles, a rule, then one line per row, columns left-aligned."""
    rows = [[str(cell) for cell in row] for row in rows]
    headers = [str(title) for title in headers]
    widths = [len(title) for title in headers]
    for row in rows:
        for index, cell in enumerate(row):
            if index < len(widths):
                widths[index] = max(widths[index], len(cell))
            else:
                widths.append(len(cell))

    def line(cells):
        cells = list(cells) + [""] * (len(widths) - len(cells))
        return "  ".join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()

    return [line(headers), line(["-" * width for width in widths])] + [line(row) for row in rows]
