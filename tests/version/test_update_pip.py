"""The update command with real pip against the local index, acting on throwaway virtual
environments; every outcome is checked with the target's own `pip list`."""
import pytest
from harness import run_command
from kestrun.catalog import get_lumora_legacy_packages
from pkgindex import closed_port_url, index_env
from update_env import (  # noqa: F401
    FAULTY,
    NEWEST,
    OPTIONAL,
    OUTSIDER,
    REQUIRED,
    StandIn,
    build_target,
    current_env,
    make_target,
    package_index,
    pip_list,
    run_update,
)

PRE = "22.0rc1"


def at(version, names):
    return {name: version for name in names}


def test_latest_then_pre_release_in_another_environment(make_target, package_index):  # noqa: F811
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


def test_requested_versions_and_the_legacy_set(make_target, package_index):  # noqa: F811
    target = make_target("kestrun==21.10.0", "lumora==21.10.0")
    env = package_index.env()
    done = run_update("21.1.0", "--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert "will be used instead" not in done.stdout
    assert pip_list(target, env) == at("21.1.0", REQUIRED + OPTIONAL)

    done = run_update("19.6", "--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    legacy = ["kestrun", *get_lumora_legacy_packages(), "tavrel"]
    assert pip_list(target, env) == at("19.6", legacy)

    done = run_update("19.7.3", "--yes", location=target, env=env)
    assert done.returncode == 0, done.stderr
    assert "Version 19.7 will be used instead" in done.stdout
    assert pip_list(target, env) == at("19.7.3", REQUIRED + OPTIONAL)


@pytest.fixture(scope="module")
def steady(tmp_path_factory, package_index):  # noqa: F811
    """One environment that the runs below must leave exactly as it is."""
    root = tmp_path_factory.mktemp("steady") / "env"
    return build_target(root, package_index, "kestrun==21.1.0", "lumora.flowmill==21.1.0")


@pytest.mark.parametrize("argv,stdin,extra,reachable,status,expected", [
    (["30.0"], "", None, True, 1, ("Provided version does not exist or is not available: 30.0"
                                   "\nAvailable versions: 21.10.0, 21.1.5, 21.1.0, 19.7.3, 19.6")),
    (["30.0", "--yes"], "", None, False, 1, "Available versions: (none)"),
    (["--yes"], "", None, False, 1, "gave no versions"),
    ([], "n\n", None, True, 0, "Are you sure you want to continue? [y/N]"),
    (["--yes"], "", ["thirdparty; echo hi"], True, 1, 'Illegal character ";"'),
    (["--yes"], "", ["thirdparty&&echo hi"], True, 1, 'Illegal character "&"'),
], ids=["missing", "missing-unreachable", "latest-unreachable", "declined", "semicolon",
        "ampersand"])
def test_runs_that_change_nothing(steady, package_index, argv, stdin,  # noqa: F811
                                  extra, reachable, status, expected):
    env = index_env(package_index.url if reachable else closed_port_url())
    before = pip_list(steady, package_index.env())
    done = run_update(*argv, location=steady, env=env, extra=extra, stdin=stdin)
    assert done.returncode == status, done.stderr
    assert expected in done.stdout + done.stderr
    assert "Uninstalling" not in done.stdout
    assert pip_list(steady, package_index.env()) == before


def test_failed_install_leaves_the_old_versions_in_place(make_target, package_index):  # noqa: F811
    target = make_target("kestrun==21.1.0", FAULTY + "==1.0")
    env = package_index.env()
    done = run_update("--yes", location=target, env=env, required=["kestrun", FAULTY],
                      optional=[])
    assert done.returncode != 0
    assert "Uninstalling existing packages..." in done.stdout
    assert "reinstalling the removed packages" in done.stdout + done.stderr
    assert pip_list(target, env) == {"kestrun": "21.1.0", FAULTY: "1.0"}


def test_nothing_installed_in_the_current_environment(make_target, package_index):  # noqa: F811
    target = make_target()
    done = run_update("--yes", env=current_env(package_index.url, target))
    assert done.returncode == 0, done.stderr
    assert "Checking your current environment..." in done.stdout
    for left_out in ("will be removed", "Uninstalling", "Installing new", "Done!"):
        assert left_out not in done.stdout
    # Optional packages that were not installed are neither looked up nor installed.
    assert pip_list(target, package_index.env()) == at(NEWEST, REQUIRED)


def test_unactivated_command_acts_on_its_own_environment(throwaway_venv,
                                                         package_index,  # noqa: F811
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
