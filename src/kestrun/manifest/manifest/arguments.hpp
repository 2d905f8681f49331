// The manifest argument grammar of kestrun.manifest.manifest.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::manifest {

// Defines normalize_arguments, parse_cli_args, generate_argument_string and
// combine_cli_args_and_script_arguments on `m`, in that order.
void define_argument_functions(pybind11::module_& m);

}  // namespace kestrun::manifest
