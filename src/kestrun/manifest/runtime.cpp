// kestrun.manifest.runtime: the manifest runner.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(runtime, m) {
    py::options options;
    options.disable_function_signatures();
}
