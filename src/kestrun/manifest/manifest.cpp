// kestrun.manifest.manifest: loading a manifest file.
#include <pybind11/pybind11.h>

#include "manifest/arguments.hpp"

namespace py = pybind11;

PYBIND11_MODULE(manifest, m) {
    py::options options;
    options.disable_function_signatures();
    kestrun::manifest::define_argument_functions(m);
}
