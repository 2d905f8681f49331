// The manifest argument grammar of kestrun.manifest.manifest: the four functions that the
// module lists after load, with their docstrings.
#pragma once

#include "native/module.hpp"

namespace kestrun::manifest {
using namespace kestrun::native;

extern const char kNormalizeArgumentsDoc[];
py::tuple normalize_arguments(const Env& env, const py::object& arguments);

extern const char kParseCliArgsDoc[];
py::dict parse_cli_args(const Env& env, const py::object& cli_arguments);

extern const char kGenerateArgumentStringDoc[];
py::str generate_argument_string(const py::object& script_arguments);

extern const char kCombineCliArgsAndScriptArgumentsDoc[];
py::object combine_cli_args_and_script_arguments(const py::object& cli_args,
                                                 const py::object& script_arguments);

}  // namespace kestrun::manifest
