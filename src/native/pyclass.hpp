// Building Python-level classes and functions from C++.
//
// The system's classes derive from Python classes (argparse's formatter, the host's command
// bases) or from object, and must behave like classes written in Python: methods bind to the
// instance, derived Python classes override them, and module attributes are looked up when a
// function runs, not when it is defined.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kestrun::native {

namespace py = pybind11;

// A function object that binds like a Python method: the instance arrives as the first
// positional argument. pybind11 must never see the name "__init__" on a plain function (it
// would treat it as a constructor of a pybind11 class), so build under another name and
// store the result under "__init__" in the class namespace.
inline py::object method(const py::cpp_function& fn) {
    PyObject* bound = PyInstanceMethod_New(fn.ptr());
    if (bound == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

// The class statement: metaclass(name, bases, namespace), with the metaclass taken from the
// first base as Python would (a plain type() call would also defer to it). `doc` None gives
// a class whose __doc__ is None.
inline py::object make_class(const py::module_& module, const std::string& name,
                             const py::tuple& bases, py::dict ns,
                             const py::object& doc = py::none()) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = doc;
    py::object meta = bases.empty() ? py::reinterpret_borrow<py::object>(
                                          reinterpret_cast<PyObject*>(&PyType_Type))
                                    : py::type::of(bases[0]);
    return meta(py::str(name), bases, ns);
}

// A module attribute read at call time, as a Python function reads its globals.
inline py::object global(const py::dict& globals, const char* name) {
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);  // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Python's truth test; its failure (a __bool__ that raises) becomes the Python exception.
inline bool truthy(const py::handle& value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The module's namespace, held by its functions as a Python function holds its globals.
inline py::dict globals_of(const py::module_& module) {
    return py::reinterpret_borrow<py::dict>(module.attr("__dict__"));
}

// `from <module> import <name>` bound under the same name in `module`.
inline py::object import_into(py::module_& module, const char* from, const char* name) {
    py::object value = py::module_::import(from).attr(name);
    module.attr(name) = value;
    return value;
}

}  // namespace kestrun::native
