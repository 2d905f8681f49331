// The package declaration check of the migrate abstract command.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::migrate {

// The methods get_parent_tokens(self, path) and the plain (not yet except_log-wrapped)
// check_init(self, file_path, msg_queue). `own_pattern` is the module's compiled declaration
// pattern: while the module attribute still holds it, a native search stands in for it.
pybind11::cpp_function get_parent_tokens_method(const pybind11::dict& globals);
pybind11::cpp_function check_init_method(const pybind11::dict& globals,
                                         const pybind11::object& own_pattern);

}  // namespace kestrun::migrate
