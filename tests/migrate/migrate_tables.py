"""Token tables of a test's own for the migrate scan tests, restored afterwards."""
import copy

import pytest

import kestrun.cli.commands.migrate.abstract as abstract

TABLES = ("TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS")


@pytest.fixture
def load_table(tmp_path, monkeypatch):
    """load(text): empty the module's tables and fill them from a table file with `text`.

    The tables get their old content back after the test, so tests never see each other's.
    """
    saved = {name: copy.deepcopy(getattr(abstract, name)) for name in TABLES}

    def load(text):
        path = tmp_path / "pid_tokens.csv"
        path.write_text(text)
        monkeypatch.setattr(abstract, "PID_TOKENS_FILE", str(path))
        for name in TABLES:
            getattr(abstract, name).clear()
        return abstract.read_tokens()

    yield load
    for name, content in saved.items():
        table = getattr(abstract, name)
        table.clear()
        table.update(content)


@pytest.fixture
def companion_table(load_table):
    """The tables as the companion's own token table fills them."""
    import tavrel.plugins  # noqa: F401  (the file the module points at)

    with open(abstract.PID_TOKENS_FILE) as table:
        return load_table(table.read())
