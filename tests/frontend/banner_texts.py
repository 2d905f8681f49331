"""The two texts that kestrun.awesome prints, in plain form.

Run `python tests/frontend/banner_texts.py` to print them as the zlib streams that
src/kestrun/awesome.cpp embeds (paste the output over its two byte arrays).
"""
import zlib

PARAGRAPHS = [
    ["Welcome to kestrun, a toolkit for testers.",
     "It runs test jobs from manifests, keeps its",
     "packages in step and eases token changes."],
    ["A manifest names a script and its profiles;",
     "kestrun-manifest sets up the job and hands",
     "it to the plug-in for its runtime type."],
    ["The version commands list what is installed,",
     "check that all packages share one release,",
     "and move them together to the newest one",
     "or to the release you name, in this venv."],
    ["The migrate scan reads a test repository,",
     "never changes it, and tells you which tokens",
     "to change and which folders to move."],
    ["Other packages add commands to the secret",
     "and validate groups; --help shows them.",
     "Ask any command for its own --help text."],
    ["Tests are only as good as the faults",
     "they catch: keep them few and strong.",
     "Happy testing and good luck!"],
]

PROSE = "\n" + "\n\n".join("\n".join(lines) for lines in PARAGRAPHS) + "\n"

# Five rows per letter, five columns wide.
LETTERS = {
    "K": ["#   #", "#  # ", "###  ", "#  # ", "#   #"],
    "E": ["#####", "#    ", "#### ", "#    ", "#####"],
    "S": [" ####", "#    ", " ### ", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  "],
    "R": ["#### ", "#   #", "#### ", "#  # ", "#   #"],
    "U": ["#   #", "#   #", "#   #", "#   #", " ### "],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #"],
}

WIDTH = 62
INNER = WIDTH - 4  # inside "|:" and ":|"


def _framed(text):
    return "|:" + text.center(INNER) + ":|"


def banner_lines():
    rows = ["  ".join(LETTERS[c][row] for c in "KESTRUN") for row in range(5)]
    rule = "-.-.-.-.-.-.-.-.-.-.-.-.-"
    return (["/" + "~" * (WIDTH - 2) + "\\"]
            + [_framed(row) for row in rows]
            + [_framed(rule + "  *  " + rule)]
            + ["\\" + "~" * (WIDTH - 2) + "/"])


BANNER = "\n" + "".join(line + "\n" for line in banner_lines()) + "\n\n"


def _cxx_bytes(name, text):
    data = zlib.compress(text.encode("utf-8"), 9)
    rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    body = ",\n    ".join(rows)
    return f"constexpr unsigned char {name}[] = {{\n    {body}}};\n"


if __name__ == "__main__":
    print(_cxx_bytes("kProse", PROSE))
    print(_cxx_bytes("kBanner", BANNER))
