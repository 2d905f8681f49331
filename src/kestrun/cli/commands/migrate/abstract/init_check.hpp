// The package declaration check of the migrate abstract command.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "native/module.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// The text of PYTHON_ABSTRACT_MATCH; while the module attribute is still the pattern the
// module compiled from it, a native search stands in for it.
inline constexpr std::string_view kAbstractPattern =
    R"((?P<declare_func>declare_(token|package))\(\s*__name__\s*\))";

extern const char kParentTokensDoc[];
py::dict get_parent_tokens(const Env& env, const py::object& self, py::object path);

// The plain method; the class holds it wrapped by except_log.
extern const char kCheckInitDoc[];
void check_init(const Env& env, const py::object& self, const py::object& file_path,
                const py::object& msg_queue);

}  // namespace kestrun::migrate
