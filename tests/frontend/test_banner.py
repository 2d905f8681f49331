"""The banner module: what importing it writes, and the pauses between, with no real sleep."""
import json

import pytest
from banner_texts import BANNER, PROSE
from harness import run_python

# Standard output, time.sleep and random.uniform replaced before the import; every call
# lands in one list, so the test sees their order.
RECORDED_IMPORT = """
import json, random, sys, time

events = []

class Recorder:
    def write(self, text):
        if text:
            events.append(["write", text])
        return len(text)
    def flush(self):
        events.append(["flush"])

def uniform(low, high):
    events.append(["uniform", low, high, type(low).__name__])
    return 0.05

real_stdout = sys.stdout
sys.stdout = Recorder()
time.sleep = lambda seconds: events.append(["sleep", seconds])
random.uniform = uniform
import kestrun.awesome as banner
first = len(events)
import kestrun.awesome
sys.stdout = real_stdout
attributes = sorted(k for k in vars(banner) if not k.startswith("__"))
print(json.dumps({"events": events, "second": len(events) - first, "s": banner.s,
                  "f": banner.f, "x": banner.x, "attributes": attributes,
                  "modules": [banner.sys is sys, banner.time is time, banner.random is random]}))
"""


@pytest.fixture(scope="module")
def recorded():
    result = run_python(RECORDED_IMPORT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_output_and_pauses_in_order(recorded):
    expected = []
    for character in PROSE:
        expected += [["write", character], ["flush"], ["uniform", 0, 0.1, "int"],
                     ["sleep", 0.05]]
    expected.append(["sleep", 2])
    for piece in BANNER.split("\n"):
        expected += [["write", piece]] if piece else []
        expected += [["write", "\n"], ["flush"], ["sleep", 0.15]]
    assert recorded["events"] == expected
    written = "".join(event[1] for event in recorded["events"] if event[0] == "write")
    assert written == PROSE + BANNER + "\n"
    assert recorded["second"] == 0


def test_module_attributes(recorded):
    assert recorded["attributes"] == ["f", "random", "s", "sys", "time", "x", "zlib"]
    assert recorded["modules"] == [True, True, True]
    assert (recorded["s"], recorded["f"], recorded["x"]) == (PROSE, BANNER, "")


def test_prose_form():
    assert len(PROSE) == 784 and PROSE.isascii()
    pieces = PROSE.split("\n")
    assert len(pieces) == 26 and pieces[0] == pieces[-1] == ""
    lines = [piece for piece in pieces if piece]
    assert len(lines) == 19 and all(7 <= len(line) <= 62 for line in lines)
    paragraphs = PROSE.strip("\n").split("\n\n")
    assert len(paragraphs) == 6 and all(p and "\n\n" not in p for p in paragraphs)


def test_banner_form():
    assert len(BANNER) == 507 and BANNER.isascii()
    pieces = BANNER.split("\n")
    assert len(pieces) == 12
    assert pieces[0] == "" and pieces[9:] == ["", "", ""]
    assert [len(piece) for piece in pieces[1:9]] == [62] * 8
    assert len(set(BANNER) - {"\n"}) == 10


def test_failed_write_fails_the_import():
    result = run_python("""
        import sys, time
        class Closed:
            def write(self, text):
                raise OSError("stream closed")
            def flush(self):
                pass
        time.sleep = lambda seconds: None
        sys.stdout = Closed()
        try:
            import kestrun.awesome
        except OSError as error:
            sys.stderr.write(f"raised: {error}\\n")
        sys.stderr.write("loaded: %s\\n" % ("kestrun.awesome" in sys.modules))
        """)
    assert result.stderr == "raised: stream closed\nloaded: False\n"
