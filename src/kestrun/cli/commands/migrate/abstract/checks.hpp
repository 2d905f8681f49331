// The YAML file check and the Python source check: per-file checks run in the command's
// worker threads. Both only read module data (token tables, compute_tokens, the patterns, the
// loaders), looked up in the module when they run, and end with at most one put on their queue.
#pragma once

#include <pybind11/pybind11.h>

#include "native/module.hpp"

namespace kestrun::migrate {

inline constexpr const char* kCheckYamlDoc =
    "Search a YAML clean file or testbed file for platform values that might need to be "
    "converted from model";
// The plain method; the class holds it wrapped by except_log.
void check_yaml(const native::Env& env, const pybind11::object& self,
                const pybind11::object& file_path, const pybind11::object& msg_queue);

inline constexpr const char* kCheckPythonDoc =
    "Parse a Python file to search for any model strings given as platforms";
// The plain method; the class holds it wrapped by except_log. Python sources are read and
// scanned natively while the module's own patterns are in place; any other pattern object is
// honoured through its own methods.
void check_python(const native::Env& env, const pybind11::object& self,
                  const pybind11::object& file_path, const pybind11::object& msg_queue);

}  // namespace kestrun::migrate
