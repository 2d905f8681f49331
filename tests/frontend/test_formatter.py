"""The help formatter, through the help and usage texts of real argument parsers."""
import argparse
import functools

import kestrun.cli.formatter as formatter_module
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from kestrun.cli.formatter import CustomHelpFormatter


class Reference(argparse.HelpFormatter):
    """The standard layout at the formatter's width and widest-entry start."""

    def __init__(self, prog, max_help_position=24, width=100):
        super().__init__(prog, max_help_position=max_help_position, width=width)
        self._action_max_length = 35


def _parser(formatter_class=CustomHelpFormatter, **kwargs):
    return argparse.ArgumentParser(prog="prog", formatter_class=formatter_class, **kwargs)


def _standard_parser(formatter_class):
    """Only entries whose layout the formatter leaves as it is."""
    parser = _parser(formatter_class, usage="%(prog)s [options] path",
                     description="Does things. " * 12)
    parser.add_argument("path", help="where to start " * 9)
    parser.add_argument("--threads", type=int, default=7, help="at most %(default)s threads")
    parser.add_argument("--a-very-long-option-name", help="stands alone on its line " * 5)
    parser.add_argument("--quiet", action="store_true")
    group = parser.add_argument_group("more")
    group.add_argument("--twenty-characters-", action="store_true", help="fits " * 30)
    group.add_argument("--twenty-one-characters", action="store_true", help="does not fit")
    return parser


def _help_column(text, word):
    line = next(line for line in text.splitlines() if word in line)
    return line.index(word)


def test_standard_entries_lay_out_as_argparse_does():
    ours = _standard_parser(CustomHelpFormatter).format_help()
    theirs = _standard_parser(Reference).format_help()
    assert ours.startswith("Usage:\n  prog [options] path\n\n")
    assert ours == "Usage:\n  " + theirs[len("usage: "):]
    lines = ours.splitlines()
    assert max(map(len, lines)) <= 100 and max(map(len, lines)) > 90
    # An invocation of at most 20 columns shares its line with the help (column 24) ...
    assert "  --twenty-characters-  fits fits" in ours
    # ... one of 21 stands alone, its help below at column 24.
    assert "  --twenty-one-characters\n" + " " * 24 + "does not fit\n" in ours
    assert "at most 7 threads" in ours


@pytest.mark.parametrize("make,width", [
    (CustomHelpFormatter, 100),
    (functools.partial(CustomHelpFormatter, width=60), 60),
    (lambda prog: CustomHelpFormatter(prog, 2, 24, 70), 70),
])
def test_width_is_100_unless_given(make, width):
    text = _parser(make, description="word " * 80).format_help()
    assert width - 6 < max(map(len, text.splitlines())) <= width
    assert make("prog")._width == width


@pytest.mark.parametrize("max_help_position,column", [(24, 24), (40, 37), (80, 37)])
def test_help_column(max_help_position, column):
    def make(prog):
        return CustomHelpFormatter(prog, max_help_position=max_help_position)

    parser = _parser(make)
    parser.add_argument("-f", "--file", help="the file")
    parser.add_argument("--thirty-three-characters-long-xy", action="store_true", help="long")
    text = parser.format_help()
    assert _help_column(text, "the file") == column
    assert _help_column(text, "show this help") == column


def test_usage_prefix():
    parser = _parser(usage="%(prog)s [options]")
    assert parser.format_usage() == "Usage:\n  prog [options]\n"
    assert parser.format_help().startswith("Usage:\n  prog [options]\n\n")
    for prefix, expected in [("", "prog [options]\n"), ("Call: ", "Call: prog [options]\n")]:
        formatter = parser._get_formatter()
        formatter.add_usage(parser.usage, parser._actions, [], prefix)
        assert formatter.format_help() == expected


def test_long_usage_wraps_as_argparse_does_with_the_same_prefix():
    def build(formatter_class):
        parser = _parser(formatter_class)
        for index in range(12):
            parser.add_argument(f"--option-{index}", metavar=f"VALUE{index}")
        parser.add_argument("paths", nargs="+")
        return parser

    ours = build(CustomHelpFormatter).format_usage()
    reference = build(Reference)
    formatter = reference._get_formatter()
    formatter.add_usage(None, reference._actions, [], "Usage:\n  ")
    assert ours == formatter.format_help()
    assert ours.count("\n") > 3


@pytest.mark.parametrize("args,kwargs,invocation", [
    (["-X", "--xxx"], {"nargs": "?", "metavar": "FILE"}, "-X, --xxx [FILE]"),
    (["-f", "--files"], {"nargs": "*"}, "-f, --files [FILES ...]"),
    (["-o", "--out", "--output"], {}, "-o, --out, --output OUT"),
    (["--pair"], {"nargs": 2, "metavar": ("A", "B")}, "--pair A B"),
    (["--blank"], {"metavar": ""}, "--blank "),
    (["-s", "--switch"], {"action": "store_true"}, "-s, --switch"),
    (["-v"], {"action": "count"}, "-v"),
    (["path"], {}, "path"),
    (["path"], {"metavar": "DIR", "nargs": "?"}, "DIR"),
    (["kind"], {"choices": ["a", "b"]}, "{a,b}"),
])
def test_invocation(args, kwargs, invocation):
    parser = _parser()
    action = parser.add_argument(*args, help="text", **kwargs)
    assert parser._get_formatter()._format_action_invocation(action) == invocation
    assert "  " + invocation in parser.format_help()


def test_positional_with_a_two_item_metavar_fails_as_in_argparse():
    parser = _parser()
    action = parser.add_argument("pair", nargs=2, metavar=("A", "B"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        parser._get_formatter()._format_action_invocation(action)


def _subcommands(formatter_class, **kwargs):
    parser = _parser(formatter_class, usage="prog <command>")
    commands = parser.add_subparsers(title="commands", metavar="", **kwargs)
    commands.add_parser("one", help="first")
    commands.add_parser("two", help="second")
    return parser.format_help().split("commands:\n")[1]


def test_empty_invocation_without_help_takes_no_line():
    assert _subcommands(CustomHelpFormatter) == (
        "    one                 first\n"
        "    two                 second\n")
    assert _subcommands(Reference).startswith("  \n")


def test_empty_invocation_with_help_starts_at_column_0():
    text = _subcommands(functools.partial(CustomHelpFormatter, width=60),
                        help="the commands of the program, one per line")
    assert text.splitlines() == [
        "the commands of the program, one per",
        " " * 24 + "line",
        "    one                 first",
        "    two                 second",
    ]


@pytest.mark.parametrize("blank", [" ", "   \n\t "])
def test_help_of_white_space_only_gives_no_empty_line(blank):
    parser = _parser()
    parser.add_argument("--ws", help=blank)
    commands = parser.add_subparsers(title="commands", metavar="", help=blank)
    commands.add_parser("one", help=blank)
    text = parser.format_help()
    assert "\n  --ws WS" in text and "\n    one" in text
    assert "\n\n\n" not in text and "\n" + " " * 24 + "\n" not in text


def test_derived_class_replaces_the_invocation():
    class Shouting(CustomHelpFormatter):
        def _format_action_invocation(self, action):
            return super()._format_action_invocation(action).upper()

    parser = _parser(Shouting)
    parser.add_argument("-X", "--xxx", nargs="?", metavar="file", help="the file")
    commands = parser.add_subparsers(title="commands", metavar="")
    commands.add_parser("one", help="first")
    text = parser.format_help()
    assert "  -X, --XXX [FILE]      the file\n" in text
    assert "    ONE                 first\n" in text


def test_class_and_module_shape():
    assert CustomHelpFormatter.__bases__ == (argparse.HelpFormatter,)
    assert CustomHelpFormatter.__doc__ is None
    assert CustomHelpFormatter.__module__ == "kestrun.cli.formatter"
    own = [name for name in vars(CustomHelpFormatter) if not name.startswith("__")
           or name == "__init__"]
    assert own == ["__init__", "add_usage", "_format_action", "_format_action_invocation"]
    assert CustomHelpFormatter.add_usage.__doc__ == "usage: -> Usage:\n"
    assert "empty metavar" in CustomHelpFormatter._format_action.__doc__
    assert "-X, --xxx [FILE]" in CustomHelpFormatter._format_action_invocation.__doc__
    public = {name for name in vars(formatter_module) if not name.startswith("__")}
    assert public == {"argparse", "CustomHelpFormatter"}
    assert CustomHelpFormatter("prog")._action_max_length == 35


@settings(max_examples=200, deadline=None)
# No "%": a help text is a %-template, and "%r" or "%s" would show the parser's objects,
# whose addresses differ between the two parsers.
@given(help_text=st.text(st.characters(codec="utf-8", exclude_characters="%"), max_size=300),
       metavar=st.text(st.characters(codec="utf-8"), min_size=1, max_size=40),
       width=st.integers(min_value=1, max_value=200))
def test_single_option_entries_match_argparse(help_text, metavar, width):
    def entries(formatter_class):
        parser = _parser(functools.partial(formatter_class, width=width), usage="prog")
        parser.add_argument("--opt", metavar=metavar, help=help_text)
        parser.add_argument("place", metavar=metavar, help=help_text)
        try:
            return parser.format_help().partition("\n\n")[2]
        except Exception as error:  # noqa: BLE001 (both layouts must fail alike)
            return type(error)

    assert entries(CustomHelpFormatter) == entries(Reference)
