"""The manifest functions handed hostile values: items whose __str__, __iter__ or repr change
or break the containers being walked. Each case runs in a child interpreter, so a crash fails
that case only. The debug hooks of the allocator fill freed memory, so that a read of it crashes
reliably; on top of plain malloc, so that a sanitizer run sees every block too."""
import pytest

from harness import run_python

DEBUG_MALLOC = {"PYTHONMALLOC": "malloc_debug"}

# Each snippet prints the result it must come to.
SHRINKING = {
    "combine-items-list-cleared-by-str": ("""
        from kestrun.manifest.manifest import combine_cli_args_and_script_arguments as combine
        class V:
            def __str__(self):
                pairs.clear()
                return "x"
        pairs = [("a", V())] + [(str(i), str(i)) for i in range(1000)]
        class CliArgs:
            def items(self):
                return pairs
        print(len(combine(CliArgs(), {})))
    """, "1001"),
    "normalize-first-item-dropped-by-iter": ("""
        from kestrun.manifest.manifest import normalize_arguments
        class Inner(list):
            def __iter__(self):
                outer[0] = None
                return iter(["y"])
        outer = [Inner(["y"])]
        print(normalize_arguments([{"a": "x"}, {"a": outer}]))
    """, "({'a': [['x', 'y']]}, [])"),
    "combine-manifest-meta-first-item-dropped-by-iter": ("""
        from kestrun.manifest.manifest import combine_cli_args_and_script_arguments as combine
        class Inner(list):
            def __iter__(self):
                outer[0] = None
                return iter(["s"])
        outer = [Inner(["s"])]
        print(combine({"meta": "m"}, {"meta": outer}))
    """, "{'meta': [['m', 's']]}"),
}


@pytest.mark.parametrize("code, printed", SHRINKING.values(), ids=list(SHRINKING))
def test_containers_changed_while_walked(code, printed):
    proc = run_python(code, env=DEBUG_MALLOC)
    assert (proc.returncode, proc.stdout.strip()) == (0, printed), proc.stderr[-2000:]


@pytest.mark.parametrize("shown", ["a\0b", "\ud800"], ids=["nul", "lone-surrogate"])
def test_validate_message_carries_the_whole_repr(shown):
    proc = run_python("""
        from kestrun.manifest.manifest import validate_arguments
        class Key:
            def __repr__(self):
                return {!r}
        try:
            validate_arguments([{{Key(): 1, "b": 2}}])
        except ValueError as error:
            print(ascii(str(error)))
    """.format(shown))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == ascii(
        "{%s: 1, 'b': 2} argument may only contain a single key value pair" % shown)
