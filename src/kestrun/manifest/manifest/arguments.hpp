// The manifest argument grammar of kestrun.manifest.manifest: the four functions that the
// module lists after load, with their docstrings.
#pragma once

#include "native/module.hpp"

namespace kestrun::manifest {

extern const char kNormalizeDoc[];
pybind11::tuple normalize_arguments(const native::Env& env, const pybind11::object& arguments);

extern const char kParseDoc[];
pybind11::dict parse_cli_args(const native::Env& env, const pybind11::object& cli_arguments);

extern const char kGenerateDoc[];
pybind11::str generate_argument_string(const pybind11::object& script_arguments);

extern const char kCombineDoc[];
pybind11::object combine_cli_args_and_script_arguments(const pybind11::object& cli_args,
                                                       const pybind11::object& script_arguments);

}  // namespace kestrun::manifest
