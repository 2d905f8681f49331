"""The update command with real pip against the local index, acting on throwaway virtual
environments; every outcome is checked with the target's own `pip list`."""
import fcntl
import os
import signal
import subprocess
import time
import venv

import pytest
from harness import run_command
from kestrun.catalog import get_lumora_legacy_packages
from pkgindex import build_wheel, closed_port_url, index_env
from update_env import (  # noqa: F401
    BIG,
    LARGE,
    NEWEST,
    ODD,
    OPTIONAL,
    OUTSIDER,
    REQUIRED,
    WITH_FILES,
    StandIn,
    build_target,
    half_installed,
    make_target,
    package_index,
    pip_list,
    run_update,
    site_packages,
    unchangeable,
    update_command,
    venv_template,
)

PRE = "22.0rc1"


def at(version, names):
    return {name: version for name in names}


def test_latest_then_pre_release_in_another_environment(make_target, package_index):
    target = make_target("kestrun==21.1.0", "kestrun.trelis==19.7.3", "lumora==21.1.0",
                         OUTSIDER + "==1.0")
    env = package_index.env()
    done = run_update("--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert f"latest ({NEWEST})" in done.stdout
    assert "Checking your current environment" not in done.stdout
    assert pip_list(target, env) == dict(at(NEWEST, REQUIRED + OPTIONAL), **{OUTSIDER: "1.0"})

    done = run_update("--yes", "--pre", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert pip_list(target, env) == dict(at(PRE, REQUIRED + OPTIONAL), **{OUTSIDER: "1.0"})
    assert half_installed(target) == []


def test_release_lines_and_the_legacy_set(make_target, package_index):
    target = make_target("kestrun==21.10.0", "lumora==21.10.0")
    env = package_index.env()
    done = run_update("21.1", "--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert "will be used instead" not in done.stdout
    assert pip_list(target, env) == at("21.1.5", REQUIRED + OPTIONAL)

    done = run_update("19.6", "--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert ("The following packages will be removed and not replaced: kestrun.trelis, "
            "webport") in done.stdout
    legacy = ["kestrun", *get_lumora_legacy_packages(), "tavrel"]
    assert pip_list(target, env) == at("19.6", legacy)

    done = run_update("19.7.3", "--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert "Version 19.7 will be used instead" in done.stdout
    assert pip_list(target, env) == at("19.7.3", REQUIRED + OPTIONAL)


@pytest.fixture(scope="module")
def steady(tmp_path_factory, package_index, venv_template):
    """One environment that the runs below must leave exactly as it is."""
    root = tmp_path_factory.mktemp("steady") / "env"
    return build_target(root, package_index, venv_template, "kestrun==21.1.0", "lumora.flowmill==21.1.0",
                        ODD + "==1.0", WITH_FILES + "==1.0")


@pytest.fixture
def fault(package_index):
    """fault(project, kind) for the length of one test."""
    made = []

    def make(project, kind):
        made.append(project)
        package_index.fault(project, kind)

    yield make
    for project in made:
        package_index.fault(project, None)


@pytest.fixture
def held_lock(steady):
    with open(steady / ".kestrun-update.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def read_only_package(steady):
    with unchangeable(site_packages(steady) / "kestrun_ro"):
        yield


NOT_ASKED = "The package index could not be asked about {} (the query failed); nothing was changed"
MISSING = ("Provided version does not exist or is not available: 30.0\nAvailable versions: "
           "21.10.0, 21.1.5, 21.1.0, 19.7.3, 19.6")


@pytest.mark.parametrize("argv,stdin,extra,page,status,expected", [
    (["30.0"], "", None, None, 1, MISSING),
    (["30.0", "--yes"], "", None, ("*", "unreachable"), 1,
     NOT_ASKED.format("kestrun, lumora.flowmill")),
    (["--yes"], "", None, ("*", "unreachable"), 1, NOT_ASKED.format("kestrun, lumora.flowmill")),
    (["--yes"], "", None, ("pages", {"kestrun": "500", "lumora.flowmill": "404", ODD: "html"}),
     1, NOT_ASKED.format("kestrun, kestrun.odd, lumora.flowmill")),
    (["--yes"], "", None, ("pages", {"kestrun": "hang"}), 1, NOT_ASKED.format("kestrun")),
    (["--yes"], "", None, (ODD, "latin-1"), 1, NOT_ASKED.format(ODD)),
    ([], "n\n", None, None, 0, "Are you sure you want to continue? [y/N]"),
    (["--yes"], "", ["thirdparty; echo hi"], None, 1, 'Illegal character ";"'),
    (["--yes"], "", ["thirdparty&&echo hi"], None, 1, 'Illegal character "&"'),
    (["--yes"], "", ["--dry-run"], None, 1, '"--dry-run" is an installer option'),
    (["--yes"], "", None, ("lock", None), 1, "An update is already running in this environment"),
    (["--yes"], "", None, ("read-only", None), 1,
     "The installer cannot change the files of kestrun.ro"),
], ids=["missing", "missing-unreachable", "latest-unreachable", "pages-500-404-html",
        "page-hangs", "undecodable", "declined", "semicolon", "ampersand",
        "option", "locked", "read-only"])
def test_runs_that_change_nothing(steady, package_index, fault, request,
                                  argv, stdin, extra, page, status, expected):
    env = package_index.env()
    required = REQUIRED
    if page and page[1] == "unreachable":
        env = index_env(closed_port_url())
    elif page and page[1] == "latin-1":
        listed = subprocess.run([str(steady / "bin" / "python"), "-m", "pip", "index", "versions",
                                 ODD], env=env, capture_output=True, text=True).stdout
        if "\u00e9" not in listed:
            pytest.skip("this pip lists no version that is not a valid one")
        env["PYTHONIOENCODING"] = "latin-1"
        required = REQUIRED + [ODD]
    elif page and page[0] == "lock":
        request.getfixturevalue("held_lock")
    elif page and page[0] == "read-only":
        request.getfixturevalue("read_only_package")
    elif page:
        for project, kind in page[1].items():
            fault(project, kind)
        env["PIP_TIMEOUT"] = "1"
        required = REQUIRED + [ODD]
    before = pip_list(steady, package_index.env())
    done = run_update(*argv, location=steady, env=env, extra=extra, stdin=stdin,
                      required=required)
    assert done.returncode == status, done.stderr
    assert expected in done.stdout + done.stderr
    assert "Installing new packages" not in done.stdout
    assert pip_list(steady, package_index.env()) == before


def test_unlisted_packages_and_those_without_a_release_are_named_before_the_question(
        make_target, package_index):
    target = make_target("kestrun==21.10.0", "kestrun.trelis==21.1.0", ODD + "==1.0",
                         WITH_FILES + "==1.0")
    done = run_update("21.1", location=target, env=package_index.env(), stdin="y\n",
                      required=["kestrun", "kestrun.trelis", ODD], optional=[])
    assert done.returncode == 0, done.stderr
    warning = ("WARNING The following packages will be removed and not replaced: kestrun.odd, "
               "kestrun.ro")
    assert done.stdout.index(warning) < done.stdout.index("Are you sure you want to continue")
    assert pip_list(target, package_index.env()) == at("21.1.5", ["kestrun", "kestrun.trelis"])


def test_a_failed_install_leaves_each_package_at_its_old_or_its_new_version(
        make_target, package_index, tmp_path):
    local = build_wheel(tmp_path, "kestrun", "21.0.0+local")
    target = make_target(str(local), BIG + "==1.0", "lumora==21.1.0", "tavrel==21.1.0")
    env = package_index.env()
    done = run_update("--yes", location=target, env=env, file_size=LARGE // 2,
                      required=["kestrun", BIG, "lumora", "tavrel"], optional=[])
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "Exception: The installer failed: ERROR: Could not install packages due to an OSError: "
        "[Errno 27] File too large; every package is at its old or its new version")
    assert "The environment now holds:" in done.stdout
    after = pip_list(target, env)
    assert set(after) == {"kestrun", BIG, "lumora", "tavrel"}
    olds = {"kestrun": "21.0.0+local", BIG: "1.0", "lumora": "21.1.0", "tavrel": "21.1.0"}
    news = {"kestrun": NEWEST, BIG: "2.0", "lumora": NEWEST, "tavrel": NEWEST}
    assert all(after[name] in (olds[name], news[name]) for name in after), after
    assert after[BIG] == "1.0"
    assert half_installed(target) == []


def wait_for(predicate, child, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline and child.poll() is None, child.communicate()
        time.sleep(0.02)


@pytest.mark.parametrize("signame,moment,status", [
    ("SIGINT", "/files/kestrun-21.10.0", 130), ("SIGTERM", "/files/lumora-21.10.0", 143)])
def test_an_interrupt_to_the_group_lets_the_running_step_finish(
        make_target, package_index, fault, signame, moment, status):
    """kestrun is replaced, then lumora (already at the target) reinstalled; the signal comes
    while a wheel of one of the two steps trickles in, as a terminal sends it."""
    target = make_target("kestrun==21.1.0", f"lumora=={NEWEST}")
    env = package_index.env()
    package_index.slow_seconds = 1.0
    fault("*", "slow")
    seen = len(package_index.requests)
    child = subprocess.Popen(update_command("--yes", location=target, required=["kestrun",
                                                                                "lumora"],
                                            optional=[]),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    # The lock is taken before the first query; a second run is refused while it is held. It
    # runs before the moment, so that the step is still running when the signal comes.
    wait_for(lambda: len(package_index.requests) > seen, child)
    second = subprocess.run(update_command("--yes", location=target), env=env,
                            capture_output=True, text=True, timeout=60)
    wait_for(lambda: any(r.startswith(moment) for r in package_index.requests[seen:]), child)
    os.killpg(child.pid, getattr(signal, signame))
    out, err = child.communicate(timeout=120)
    assert child.returncode == status, err
    assert "An update is already running in this environment" in second.stderr
    assert "Interrupted: the running installer step is left to finish" in out
    assert "The environment now holds:" in out and "Done! Enjoy!" not in out
    assert pip_list(target, env) == {"kestrun": NEWEST, "lumora": NEWEST}
    assert half_installed(target) == []
    reinstalled = any(r.startswith("/files/lumora") for r in package_index.requests[seen:])
    assert reinstalled is (signame == "SIGTERM")


def test_an_environment_without_its_own_installer_is_refused(tmp_path, package_index):
    target = tmp_path / "bare"
    venv.EnvBuilder(with_pip=False).create(target)
    other = StandIn(tmp_path / "other-env" / "bin")
    env = index_env(package_index.url)
    env["PATH"] = other.env()["PATH"]
    done = run_update("--yes", location=target, env=env)
    assert done.returncode == 1
    assert f"{target}/bin/pip3 is missing" in done.stderr
    assert other.calls() == []


def test_the_current_environment_is_the_interpreters_own(throwaway_venv,
                                                         package_index, tmp_path):
    """Run by another environment's interpreter, with a third one first on PATH, the command
    changes the interpreter's environment and looks up only the optional packages there."""
    other = StandIn(tmp_path / "other-env" / "bin")
    env = index_env(package_index.url)
    env["PATH"] = other.env()["PATH"]
    python = throwaway_venv / "bin" / "python"
    before = pip_list(throwaway_venv, env)
    try:
        done = run_update("--yes", env=env, python=python, required=["lumora"],
                          optional=["webport", "lumora.flowmill"], external=[])
        assert done.returncode == 0, done.stderr
        assert "Checking your current environment..." in done.stdout
        assert "webport" not in done.stdout and "lumora.flowmill" not in done.stdout
        assert pip_list(throwaway_venv, env) == dict(before, lumora=NEWEST)
    finally:
        subprocess.run([str(python), "-m", "pip", "uninstall", "-q", "--yes", "lumora"],
                       env=env, capture_output=True)
    assert other.calls() == []


def test_unactivated_command_acts_on_its_own_environment(throwaway_venv,
                                                         package_index,
                                                         tmp_path):
    other = StandIn(tmp_path / "other-env" / "bin")
    env = index_env(package_index.url)
    env["PATH"] = other.env()["PATH"]
    env.pop("VIRTUAL_ENV", None)
    before = pip_list(throwaway_venv, env)
    done = run_command(throwaway_venv / "bin" / "kestrun", "version", "update", env=env,
                       stdin="n\n")
    assert done.returncode == 0, done.stderr
    assert "Are you sure you want to continue?" in done.stdout
    removed = done.stdout.split("The following packages will be removed:")[1]
    assert "kestrun" in removed and before["kestrun"] in removed
    assert f"latest ({NEWEST})" in done.stdout
    assert other.calls() == []
    assert pip_list(throwaway_venv, env) == before
