// The YAML file check and the Python source check: per-file checks run in the command's
// worker threads. Both only read module data (token tables, compute_tokens, the patterns, the
// loaders), looked up in the module when they run, and end with at most one put on their queue.
#pragma once

#include <pybind11/pybind11.h>

#include "native/module.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// The plain method; the class holds it wrapped by except_log.
extern const char kCheckYamlDoc[];
void check_yaml(const Env& env, const py::object& self, const py::object& file_path,
                const py::object& msg_queue);

// The plain method; the class holds it wrapped by except_log. Python sources are read and
// scanned natively while the module's own patterns are in place; any other pattern object is
// honoured through its own methods.
extern const char kCheckPythonDoc[];
void check_python(const Env& env, const py::object& self, const py::object& file_path,
                  const py::object& msg_queue);

}  // namespace kestrun::migrate
