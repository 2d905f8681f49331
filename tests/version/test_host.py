"""What the version commands take from the host: `cmd` runs its child in a session of its
own and stops it when interrupted, SIGTERM ends a command as Ctrl-C does but with status 143,
and a failure is one readable line."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

from harness import BIN, run_command, running
from kestrun.cli.utils import cmd
from pkgindex import index_env
from update_env import package_index  # noqa: F401


def test_cmd_runs_its_child_in_a_session_of_its_own():
    assert int(cmd(f"{sys.executable} -c 'import os; print(os.getsid(0))'")) != os.getsid(0)


def test_an_interrupted_cmd_stops_what_it_started(tmp_path):
    code = textwrap.dedent(f"""
        from kestrun.cli.utils import cmd
        try:
            cmd("sleep 60 & echo $! > {tmp_path}/pid; wait")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    pid = tmp_path / "pid"
    deadline = time.monotonic() + 30
    while not (pid.exists() and pid.read_text().strip()):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    assert child.communicate(timeout=30)[0] == "interrupted\n"
    deadline = time.monotonic() + 5
    while True:
        if not running(int(pid.read_text())):
            break
        assert time.monotonic() < deadline, "the command's own child outlived it"
        time.sleep(0.05)


def test_sigterm_during_the_queries_ends_the_command_promptly(package_index):
    env = index_env(package_index.url)
    package_index.hang_seconds = 30
    package_index.fault("*", "hang")
    seen = len(package_index.requests)
    try:
        child = subprocess.Popen([str(BIN / "kestrun"), "version", "update"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, start_new_session=True)
        deadline = time.monotonic() + 60
        while not any(r.startswith("/simple/") for r in package_index.requests[seen:]):
            assert time.monotonic() < deadline and child.poll() is None, child.communicate()
            time.sleep(0.05)
        start = time.monotonic()
        os.killpg(child.pid, signal.SIGTERM)
        out, err = child.communicate(timeout=60)
    finally:
        package_index.fault("*", None)
    assert child.returncode == 143, err
    assert err.endswith("\nTerminated\n") and "Uninstalling" not in out
    assert time.monotonic() - start < 5


def test_a_failure_is_one_line_that_names_the_exception_type():
    done = run_command("kestrun", "version", "check", "--include", "(")
    assert done.returncode == 1
    name = "re." + re.error.__name__  # PatternError from Python 3.13 on
    assert done.stderr == ("kestrun: error: " + name + ": missing ), unterminated subpattern at "
                           "position 0\n")
