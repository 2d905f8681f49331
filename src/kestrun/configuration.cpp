// kestrun.configuration: importing it gives the toolkit's configuration object.
//
// The body fixes the sources known at load time and hands the installer to on_import; the
// installer reads the command-line option, fills a Configuration and puts it in the
// module's place in sys.modules. What the installer uses it reads from the module namespace
// when it runs, so a replaced attribute is honoured.
#include "native/module.hpp"

using namespace kestrun::native;

namespace {

constexpr const char* kNotAccessible =
    "kestrun configuration file {} is not accessible, and will not be loaded.";

// A fresh parser on every run: the option and its alias, abbreviations allowed, no help
// switch of its own so that the program's -h/--help stay untouched.
py::object option_parser(const Env& env) {
    py::object parser = env.global("argparse").attr("ArgumentParser")("add_help"_a = false);
    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    parser.attr("add_argument")("--kestrun-configuration", "-kestrun_configuration",
                                "action"_a = "store", "type"_a = str_type, "default"_a = "",
                                "dest"_a = "kestrun_configuration");
    return parser;
}

py::object option_value(const Env& env) {
    py::object argv = env.global("sys").attr("argv");
    py::object args = checked(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
    py::object parsed = unpack<2>(option_parser(env).attr("parse_known_args")(args))[0];
    return parsed.attr("kestrun_configuration");
}

void log_sources(const Env& env, const py::object& entry_points, const py::object& files) {
    if (!truthy(files) && !truthy(entry_points)) return;
    py::object debug = env.global("logger").attr("debug");
    debug("Loaded Kestrun configuration from:");
    for (const py::handle& ep : tuple_copy(entry_points)) {
        py::object dist = ep.attr("dist");
        debug(checked(PyUnicode_FromFormat("  - ep %S %S", dist.ptr(), ep.ptr())));
    }
    py::str file_line("  - file %s");
    for (const py::handle& file : tuple_copy(files)) {
        py::tuple one = py::make_tuple(file);
        debug(checked(PyUnicode_Format(file_line.ptr(), one.ptr())));
    }
}

void install(const Env& env) {
    py::object value = option_value(env);
    if (truthy(value) && !truthy(env.global("os").attr("path").attr("isfile")(value))) {
        env.global("logger").attr("warning")(py::str(kNotAccessible).attr("format")(value));
    }
    py::object config = env.global("Configuration")();
    py::object entry_points = config.attr("load_entrypoint")(env.global("GLOBAL_ENTRYPOINT"));
    py::object files =
        config.attr("load_cfgs")(env.global("SERVER_CONFIG"), env.global("GLOBAL_CONFIG"),
                                 env.global("USER_CONFIG"), env.global("ENV_CONFIG"), value);
    log_sources(env, entry_points, files);
    env.global("sys").attr("modules")[env.global("__name__")] = config;
}

}  // namespace

KESTRUN_MODULE(configuration, m) {
    m.import("os").import("sys").import("logging").import("argparse");
    m.from("kestrun.datastructures", {"Configuration"});
    m.from("kestrun.utils.import_utils", {"on_import"});
    m.logger();
    py::object path = m["os"].attr("path");
    m.set("GLOBAL_ENTRYPOINT", "kestrun.configuration");
    m.set("SERVER_CONFIG", "/etc/kestrun.conf");
    m.set("GLOBAL_CONFIG", path.attr("join")(m["sys"].attr("prefix"), "kestrun.conf"));
    m.set("USER_CONFIG", path.attr("expanduser")("~/.kestrun/kestrun.conf"));
    m.set("ENV_CONFIG",
          m["os"].attr("environ").attr("get")("KESTRUN_CONFIGURATION", "default"_a = ""));
    m.set("_install", m["on_import"](function(m.env(), "_install", &install)));
}
