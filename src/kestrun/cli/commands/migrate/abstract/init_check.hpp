// The package declaration check of the migrate abstract command.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "native/module.hpp"

namespace kestrun::migrate {

// The text of PYTHON_ABSTRACT_MATCH; while the module attribute is still the pattern the
// module compiled from it, a native search stands in for it.
inline constexpr std::string_view kAbstractPattern =
    R"((?P<declare_func>declare_(token|package))\(\s*__name__\s*\))";

inline constexpr const char* kParentTokensDoc =
    "Explore paths from root to the current path and collect all token pairs";
pybind11::dict get_parent_tokens(const native::Env& env, const pybind11::object& self,
                                 pybind11::object path);

inline constexpr const char* kCheckInitDoc =
    "\n        Check __init__.py for abstract package and token definitions. Recommend\n"
    "        updates based on directory names, as well as reorganizations to account\n"
    "        for platform/model/pid nesting.\n        ";
// The plain method; the class holds it wrapped by except_log.
void check_init(const native::Env& env, const pybind11::object& self,
                const pybind11::object& file_path, const pybind11::object& msg_queue);

}  // namespace kestrun::migrate
