"""The loop check of the test command (tools/lint_loops.py) on small C++ sources: it flags the
walks that can read freed memory and passes the safe forms."""
import importlib.util
import textwrap

import pytest

from harness import REPO

spec = importlib.util.spec_from_file_location("lint_loops", REPO / "tools" / "lint_loops.py")
lint_loops = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lint_loops)

HELPERS = """
py::list dict_items(const py::handle& mapping) {
    return checked<py::list>(PyMapping_Items(mapping.ptr()));
}
py::list values(const py::handle& v) {
    if (PyList_Check(v.ptr())) return list_copy(v);
    return list_of(v);
}
struct Found {
    py::list files;
};
"""

FLAGGED = {
    "list parameter": "void f(const py::list& items) { for (py::handle x : items) use(x); }",
    "list a method returned": """
        void f(const py::object& m) {
            py::list keys = checked<py::list>(PyMapping_Keys(m.ptr()));
            for (py::handle key : keys) use(key);
        }""",
    "dict parameter": "void f(py::dict d) { for (auto [k, v] : d) use(k); }",
    "helper that hands back the mapping's list": """
        void f(const py::object& m) { for (py::handle item : dict_items(m)) use(item); }""",
    "list cast from an object": """
        void f(const py::object& o) { for (py::handle x : py::list(o)) use(x); }""",
    "own list replaced by the caller's": """
        void f(const py::list& given) {
            py::list items;
            items = given;
            for (py::handle x : items) use(x);
        }""",
    "index loop bounded by a list parameter": """
        void f(const py::list& items) {
            for (std::size_t i = 0; i < items.size(); ++i) use(items[i]);
        }""",
    "index loop bounded through a variable": """
        void f(const py::list& items) {
            const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) use(PyList_GET_ITEM(items.ptr(), i));
        }""",
}

PASSED = {
    "copies": """
        void f(const py::object& o, const py::object& m) {
            for (py::handle x : list_copy(o)) use(x);
            for (py::handle x : native::tuple_copy(o)) use(x);
            for (py::handle x : items_of(m)) use(x);
            for (py::handle x : keys_of(m)) use(x);
        }""",
    "list the function built": """
        void f(const py::object& o) {
            py::list own;
            own.append(o);
            py::list copied = list_copy(o);
            for (py::handle x : own) use(x);
            for (std::size_t i = 0; i < copied.size(); ++i) use(copied[i]);
        }""",
    "helper that makes a new list": "void f(py::handle v) { for (py::handle x : values(v)) use(x); }",
    "iterator protocol": """
        void f(const py::object& o, py::handle h) {
            for (py::handle x : o) use(x);
            for (py::handle x : h.attr("items")()) use(x);
            for (py::handle x : py::iter(o)) use(x);
        }""",
    "tuples and call arguments": """
        void f(const py::tuple& t, py::args args) {
            for (py::handle x : t) use(x);
            for (py::handle x : args) use(x);
        }""",
    "member lists filled by appending": """
        void f(const Found& found) { for (py::handle x : found.files) use(x); }
        void g(Found& found, py::handle x) { found.files.append(x); }""",
    "C++ containers": """
        void f(std::initializer_list<const char*> names, const std::vector<int>& v) {
            for (const char* name : names) use(name);
            for (std::size_t i = 0; i < v.size(); ++i) use(v[i]);
        }""",
}


def flagged(tmp_path, code):
    (tmp_path / "unit.cpp").write_text(HELPERS + textwrap.dedent(code))
    return [expr for _, _, expr in lint_loops.Checker(lint_loops.Tree([tmp_path])).run()]


@pytest.mark.parametrize("name", FLAGGED)
def test_unsafe_walk_is_flagged(tmp_path, name):
    assert len(flagged(tmp_path, FLAGGED[name])) == 1


@pytest.mark.parametrize("name", PASSED)
def test_safe_walk_passes(tmp_path, name):
    assert flagged(tmp_path, PASSED[name]) == []


def test_comments_and_texts_are_not_code(tmp_path):
    assert flagged(tmp_path, """
        void f(const py::list& items) {
            // for (py::handle x : items) use(x);
            const char* text = "for (py::handle x : items) {";
            use(text);
        }""") == []
