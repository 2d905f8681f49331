// kestrun.cli.commands.migrate.abstract: the migrate abstract command.
#include <pybind11/pybind11.h>

#include "abstract/checks.hpp"

namespace py = pybind11;

PYBIND11_MODULE(abstract, m) {
    py::options options;
    options.disable_function_signatures();
}
