// kestrun.manifest.manifest: loading a manifest file.
//
// The functions read the module's attributes when they run, as Python functions read their
// globals, so a replaced Loader, schema or check on the module takes effect on the next call.
#include "manifest/arguments.hpp"
#include "native/module.hpp"

using namespace kestrun::native;

namespace {

const char kValidateArgumentsDoc[] =
    "Check that every mapping item of a list of script arguments holds exactly one key.";
// Only the list form is examined: a mapping, None or a tuple passes as it is.
void validate_arguments(const py::object& arguments) {
    if (!PyList_Check(arguments.ptr())) return;
    for (const py::handle item : arguments) {
        if (!PyDict_Check(item.ptr())) continue;
        if (py::len(item.attr("keys")()) == 1) continue;
        // Raised with the text object itself: any NUL or lone surrogate of the item's repr
        // stays in the message.
        raise_error(PyExc_ValueError,
                    py::str("{} argument may only contain a single key value pair").format(item));
    }
}

const char kLoadDoc[] =
    "Load a manifest from a file or a string, check its script arguments and return it.";
py::object load(const Env& env, const py::object& manifest) {
    py::object loader = env.global("Loader")(
        "schema"_a = env.global("manifest_schema"),
        "supported_schema_versions"_a = env.global("SUPPORTED_SCHEMA_VERSIONS"),
        "enable_extensions"_a = true);
    py::object document = loader.attr("load")(manifest);
    py::object result = env.global("NestedAttrDict")(document);
    env.global("validate_arguments")(result.attr("get")("arguments", py::dict()));
    return result;
}

}  // namespace

KESTRUN_MODULE(manifest, m) {
    m.import("logging")
        .from("kestrun.datastructures", {"NestedAttrDict"})
        .from("kestrun.utils.yaml.loader", {"Loader"})
        .from(".schema", {"manifest_schema"})
        .logger();
    m.set("SUPPORTED_SCHEMA_VERSIONS", py::list(py::make_tuple(1)));
    m.def("validate_arguments", &validate_arguments, "arguments"_a, kValidateArgumentsDoc);
    m.def("load", &load, "manifest"_a, kLoadDoc);
    m.def("normalize_arguments", &kestrun::manifest::normalize_arguments, "arguments"_a,
          kestrun::manifest::kNormalizeArgumentsDoc);
    m.def("parse_cli_args", &kestrun::manifest::parse_cli_args, "cli_arguments"_a,
          kestrun::manifest::kParseCliArgsDoc);
    m.def("generate_argument_string", &kestrun::manifest::generate_argument_string,
          "script_arguments"_a, kestrun::manifest::kGenerateArgumentStringDoc);
    m.def("combine_cli_args_and_script_arguments",
          &kestrun::manifest::combine_cli_args_and_script_arguments, "cli_args"_a,
          "script_arguments"_a, kestrun::manifest::kCombineCliArgsAndScriptArgumentsDoc);
}
