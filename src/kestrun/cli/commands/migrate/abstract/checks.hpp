// The YAML file check and the Python source check of the migrate abstract command.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::migrate {

// The plain (not yet except_log-wrapped) methods check_yaml(self, file_path, msg_queue) and
// check_python(self, file_path, msg_queue). Module attributes are read from `globals` when
// a check runs.
pybind11::cpp_function check_yaml_method(const pybind11::dict& globals);
pybind11::cpp_function check_python_method(const pybind11::dict& globals);

}  // namespace kestrun::migrate
