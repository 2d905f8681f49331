"""One-file runs of a worker check (check_yaml, check_python) for the check tests, and the
white-space characters the native scans are checked with."""
import logging
import queue
import re

import kestrun.cli.commands.migrate.abstract as abstract

# Every character that `\s` of a str pattern matches.
SPACES = re.findall(r"\s", "".join(map(chr, range(0x110000))))  # one scan, not 1.1M matches
# Those, their neighbours, all of Latin-1 and some look-alikes that are no white space.
BLANK_SAMPLES = sorted({chr(n) for c in map(ord, SPACES) for n in (c - 1, c, c + 1)} |
                       {chr(c) for c in range(0x100)} | set("\u180e\u200b\ufeff\U0001f600"))


def file_check(method, path, caplog):
    """run(content) writes `path` (bytes, text, or None to leave it) and checks it.

    Returns (the messages put on the queue, the ERROR records' messages); run.path is the
    path text the check is given.
    """
    caplog.set_level(logging.ERROR, logger=abstract.__name__)

    def run(content):
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif content is not None:
            path.write_text(content, newline="")
        messages = queue.Queue()
        assert getattr(abstract.MigrateAbstractCommand(), method)(str(path), messages) is None
        errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
        return list(messages.queue), errors

    run.path = str(path)
    return run


def message_lines(run, content, header):
    """The lines under `header` of the file's one message; [] when there is none."""
    messages, errors = run(content)
    assert errors == []
    if not messages:
        return []
    [message] = messages
    assert message.startswith(header + "\n")
    assert message.endswith("\n") and not message.endswith("\n\n")
    return message[len(header) + 1:-1].split("\n")
