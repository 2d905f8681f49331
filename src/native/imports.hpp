// Module-level imports of a module init, bound under their own names.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "native/pyclass.hpp"

namespace kestrun::native {

namespace py = pybind11;

// `from .<sibling> import <name>`, relative to the package of `module`.
inline py::object import_sibling_into(py::module_& module, const char* sibling,
                                      const char* name) {
    std::string package = py::str(module.attr("__name__").attr("rpartition")(".")[py::int_(0)]);
    std::string path = package + "." + sibling;
    return import_into(module, path.c_str(), name);
}

// `from <from> import <name>` with warnings silenced while <from> loads: pkg_resources warns
// about its own deprecation, which users of the toolkit cannot act on.
inline py::object import_quietly_into(py::module_& module, const char* from, const char* name) {
    py::module_ warnings = py::module_::import("warnings");
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object value;
    try {
        warnings.attr("simplefilter")("ignore");
        value = py::module_::import(from).attr(name);
    } catch (...) {
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    module.attr(name) = value;
    return value;
}

}  // namespace kestrun::native
