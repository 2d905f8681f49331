"""on_import from a compiled module: the object the installer puts in sys.modules survives."""
import subprocess
import sys
import sysconfig
import textwrap

import pytest

pybind11 = pytest.importorskip("pybind11")

MODULE = r"""
#include <pybind11/pybind11.h>
namespace py = pybind11;
PYBIND11_MODULE(replaced, m) {
    py::object on_import = py::module_::import("kestrun.utils.import_utils").attr("on_import");
    py::object sys = py::module_::import("sys");
    py::str name = m.attr("__name__");
    m.attr("_install") = on_import(py::cpp_function([sys, name]() {
        py::dict replacement;
        replacement["installed"] = true;
        sys.attr("modules")[name] = replacement;
    }));
}
"""


def test_replacement_survives_extension_import(tmp_path):
    source = tmp_path / "replaced.cpp"
    source.write_text(MODULE)
    target = tmp_path / ("replaced" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = [pybind11.get_include(), sysconfig.get_paths()["include"]]
    subprocess.run(["c++", "-O0", "-std=c++20", "-shared", "-fPIC",
                    *("-I" + path for path in includes), str(source), "-o", str(target)],
                   check=True)
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        import replaced
        print(type(replaced).__name__, replaced, sys.modules['replaced'] is replaced)
        """ % str(tmp_path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "dict {'installed': True} True"
