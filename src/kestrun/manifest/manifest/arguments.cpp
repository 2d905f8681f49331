#include "arguments.hpp"

namespace kestrun::manifest {

void define_argument_functions(pybind11::module_& /*m*/) {}

}  // namespace kestrun::manifest
