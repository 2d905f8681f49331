"""Host utilities: cmd, yes_or_no, format_table, the runtime environment, the screen handler."""
import os
import subprocess

import pytest

from harness import run_python
from kestrun.cli.utils import CommandError, cmd, format_table


def test_cmd_returns_output_with_stderr_by_default():
    assert cmd("echo out; echo err >&2") == "out\nerr\n"


def test_cmd_without_stderr_keeps_stdout_alone_and_stderr_apart():
    output = cmd("echo '[1]'; echo noise >&2", incl_stderr=False)
    assert output == "[1]\n" and output.stderr == "noise\n"
    assert cmd("echo '[]'", incl_stderr=False).stderr == ""


def test_cmd_env_none_inherits_and_mapping_replaces(monkeypatch):
    monkeypatch.setenv("KESTRUN_CMD_PROBE", "inherited")
    assert cmd("echo $KESTRUN_CMD_PROBE") == "inherited\n"
    env = dict(os.environ, KESTRUN_CMD_PROBE="given")
    assert cmd("echo $KESTRUN_CMD_PROBE", env=env) == "given\n"


def test_cmd_failure_carries_status_and_output():
    with pytest.raises(CommandError) as info:
        cmd("echo partial; echo bad >&2; exit 3", incl_stderr=False)
    assert isinstance(info.value, subprocess.CalledProcessError)
    assert info.value.returncode == 3
    assert "partial" in info.value.output and "bad" in info.value.output
    assert "exit status 3" in str(info.value)


@pytest.mark.parametrize("answer,default,expected", [
    ("y\n", "no", True), ("yes\n", "no", True), ("n\n", "yes", False),
    ("\n", "no", False), ("\n", "yes", True), ("", "no", False), ("maybe\nY\n", "no", True),
])
def test_yes_or_no(answer, default, expected):
    result = run_python(
        "from kestrun.cli.utils import yes_or_no\n"
        "print(yes_or_no('Continue', default=%r))" % default, stdin=answer)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Continue?")
    assert result.stdout.rstrip().endswith(str(expected))


def test_format_table_aligns_columns():
    lines = format_table([["kestrun", "1.2.3"], ["tavrel.plugins", "10.0"]], ["Package", "Version"])
    assert lines == [
        "Package         Version",
        "--------------  -------",
        "kestrun         1.2.3",
        "tavrel.plugins  10.0",
    ]
    assert format_table([], ["Package", "Version"]) == ["Package  Version", "-------  -------"]


def test_runtime_env_is_shared_and_screen_handler_writes_stdout():
    result = run_python("""
        import logging
        from kestrun.utils.utils import get_runtime_env
        from kestrun import log
        env = get_runtime_env()
        env.argv.custom = ["-x"]
        assert get_runtime_env().argv.custom == ["-x"]
        root = logging.getLogger()
        root.addHandler(log.managed_handlers.screen)
        root.setLevel(logging.INFO)
        logging.getLogger("a.b").info("shown %d", 1)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "shown 1\n"
