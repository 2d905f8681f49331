// kestrun.manifest.manifest: loading a manifest file.
//
// The functions read the module's attributes when they run, as Python functions read their
// globals, so a replaced Loader, schema or check on the module takes effect on the next call.
#include <pybind11/pybind11.h>

#include "manifest/arguments.hpp"
#include "native/imports.hpp"
#include "native/pyclass.hpp"

namespace py = pybind11;
using kestrun::native::global;

namespace {

constexpr const char* kValidateArgumentsDoc =
    "Check that every mapping item of a list of script arguments holds exactly one key.";

// Only the list form is examined: a mapping, None or a tuple passes as it is.
void validate_arguments(const py::object& arguments) {
    if (!PyList_Check(arguments.ptr())) return;
    for (const py::handle item : arguments) {
        if (!PyDict_Check(item.ptr())) continue;
        if (py::len(item.attr("keys")()) == 1) continue;
        std::string message = py::str(item);
        message += " argument may only contain a single key value pair";
        throw py::value_error(message);
    }
}

constexpr const char* kLoadDoc =
    "Load a manifest from a file or a string, check its script arguments and return it.";

py::object load(const py::dict& g, const py::object& manifest) {
    py::object loader = global(g, "Loader")(
        py::arg("schema") = global(g, "manifest_schema"),
        py::arg("supported_schema_versions") = global(g, "SUPPORTED_SCHEMA_VERSIONS"),
        py::arg("enable_extensions") = true);
    py::object document = loader.attr("load")(manifest);
    py::object result = global(g, "NestedAttrDict")(document);
    global(g, "validate_arguments")(result.attr("get")("arguments", py::dict()));
    return result;
}

}  // namespace

PYBIND11_MODULE(manifest, m) {
    py::options options;
    options.disable_function_signatures();
    namespace native = kestrun::native;

    py::module_ logging = py::module_::import("logging");
    m.attr("logging") = logging;
    native::import_into(m, "kestrun.datastructures", "NestedAttrDict");
    native::import_into(m, "kestrun.utils.yaml.loader", "Loader");
    native::import_sibling_into(m, "schema", "manifest_schema");
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    py::list versions;
    versions.append(1);
    m.attr("SUPPORTED_SCHEMA_VERSIONS") = versions;

    py::dict g = native::globals_of(m);
    m.def("validate_arguments", &validate_arguments, py::arg("arguments"), kValidateArgumentsDoc);
    m.def(
        "load", [g](const py::object& manifest) { return load(g, manifest); },
        py::arg("manifest"), kLoadDoc);
    kestrun::manifest::define_argument_functions(m);
}
