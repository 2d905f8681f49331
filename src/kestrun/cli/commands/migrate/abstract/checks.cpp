#include "checks.hpp"

namespace py = pybind11;

namespace kestrun::migrate {

py::cpp_function check_yaml_method(const py::dict& /*globals*/) {
    return py::cpp_function([](py::args) { throw py::value_error("not implemented"); });
}

py::cpp_function check_python_method(const py::dict& /*globals*/) {
    return py::cpp_function([](py::args) { throw py::value_error("not implemented"); });
}

}  // namespace kestrun::migrate
