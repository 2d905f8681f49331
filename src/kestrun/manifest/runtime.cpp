// kestrun.manifest.runtime: the manifest runner.
//
//   ManifestRuntime   parses the runner's own options and passes the rest through to the
//                     job, sets up logging, loads the runtime plug-ins and calls the one that
//                     the manifest's runtime type and script type select.
//   main              the console entry point: the plug-in's result becomes the exit status.
//   manifest_runtime  the one runner, made when the module loads.
//
// Every function reads the module's attributes when it runs and every setting goes through
// the instance, as in a Python module, so tests and derived classes can replace them.
#include <pybind11/pybind11.h>

#include <string>

#include "native/imports.hpp"
#include "native/pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using kestrun::native::global;
using kestrun::native::truthy;

namespace {

std::string cli_description() {
    return "Kestrun script command line arguments.\n"
           "Non-recognized args will pass-through to the user job file.\n\n" +
           std::string(80, '-') + "\n";
}

// `text % values`
py::object percent_format(const py::object& text, const py::object& values) {
    PyObject* result = PyNumber_Remainder(text.ptr(), values.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void init(const py::dict& g, const py::object& self, py::object parser) {
    if (!truthy(parser)) {
        parser = global(g, "argparse").attr("ArgumentParser")("add_help"_a = false);
        parser.attr("formatter_class") = global(g, "Kestrun_HelpFormatter");
        parser.attr("description") =
            percent_format(self.attr("CLI_DESCRIPTION"), py::dict("prog"_a = parser.attr("prog")));
        parser.attr("epilog") = py::none();
    }
    self.attr("parser") = parser;
    self.attr("args") = global(g, "argparse").attr("Namespace")();
    self.attr("env") = global(g, "get_runtime_env")();
    self.attr("manifest_runtimes") = py::dict();
}

constexpr const char* kParseArgsDoc = "parse and return cli arguments";

void add_manifest_options(const py::object& parser) {
    py::object group = parser.attr("add_argument_group")("Manifest Options");
    py::object add = group.attr("add_argument");
    add("manifest_file", "metavar"_a = "FILENAME", "nargs"_a = "?", "action"_a = "store",
        "help"_a = "manifest filename");
    add("--profile", "help"_a = "execution profile");
    add("--save-job-json", "action"_a = "store", "dest"_a = "path", "default"_a = false,
        "help"_a = "To save the shell script contents to json file in the given path");
    add("--follow-symlink", "action"_a = "store_true", "dest"_a = "follow_symlink",
        "default"_a = false,
        "help"_a = "Follow  the symlink for the job to execute in the target directory");
}

py::object parse_args(const py::dict& g, const py::object& self, const py::args& args,
                      const py::kwargs& kwargs) {
    py::object parser = self.attr("parser");
    add_manifest_options(parser);
    py::tuple parsed(parser.attr("parse_known_args")(*args, **kwargs));
    if (parsed.size() != 2) throw py::value_error("parse_known_args must return two values");
    py::object namespace_ = parsed[0];
    py::object unknowns = parsed[1];

    if (truthy(py::getattr(namespace_, "help", py::bool_(false))) ||
        !truthy(namespace_.attr("manifest_file"))) {
        self.attr("print_help")();
    }
    py::object sys = global(g, "sys");
    py::list argv;
    argv.append(sys.attr("argv")[py::int_(0)]);
    for (const py::handle argument : unknowns) argv.append(argument);
    sys.attr("argv") = argv;
    self.attr("env").attr("argv").attr("custom") = unknowns;
    return namespace_;
}

void print_help(const py::object& self) {
    py::object parser = self.attr("parser");
    parser.attr("print_help")();
    parser.attr("exit")();
}

// "-v" anywhere in the pass-through text counts, so --no-verify turns debugging on too.
void configure_logging(const py::dict& g, const py::object& self) {
    py::object logging = global(g, "logging");
    py::object root = logging.attr("getLogger")();
    root.attr("addHandler")(global(g, "log").attr("managed_handlers").attr("screen"));
    py::object custom = self.attr("env").attr("argv").attr("custom");
    py::object passthrough = py::str(" ").attr("join")(custom);
    bool debug = passthrough.contains("-v") ||
                 truthy(global(g, "os").attr("environ").attr("get")("DEBUG"));
    root.attr("setLevel")(logging.attr(debug ? "DEBUG" : "INFO"));
}

// The exc_info triple of a caught Python error, for records that carry its traceback.
py::tuple exc_info(const py::error_already_set& error) {
    py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace())
                                     : py::none();
    return py::make_tuple(error.type(), error.value(), trace);
}

py::object load_plugin(const py::dict& g, const py::handle& entry_point) {
    try {
        return entry_point.attr("load")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::str text("\nError loading manifest plugin '{p}' entrypoint '{m}'\n\n");
        py::object message =
            text.format("p"_a = entry_point.attr("name"), "m"_a = entry_point.attr("module_name"));
        global(g, "logger").attr("exception")(message, "exc_info"_a = exc_info(error));
        throw;
    }
}

void load_entry_points(const py::dict& g, const py::object& self) {
    py::object table = self.attr("manifest_runtimes");
    for (const py::handle runtime_type : global(g, "RUNTIME_TYPES")) {
        py::object plugins = table.attr("setdefault")(runtime_type, py::dict());
        py::object group =
            py::str("{}.{}").format(global(g, "MANIFEST_PLUGIN_ENTRYPOINT"), runtime_type);
        for (const py::handle entry_point : global(g, "iter_entry_points")("group"_a = group)) {
            py::object plugin = load_plugin(g, entry_point);
            global(g, "logger").attr("debug")(
                py::str("Loaded plugin for script type '{}' with runtime '{}': {}")
                    .format(entry_point.attr("name"), runtime_type, plugin));
            plugins[entry_point.attr("name")] = plugin;
        }
    }
}

// A failed check of the run: an error record, then exit status 1.
py::object fail(const py::dict& g, const py::object& message) {
    global(g, "logger").attr("error")(message);
    global(g, "sys").attr("exit")(1);
    return py::none();
}

// None, an unknown runtime type or an unhashable key all mean "no plug-in".
py::object find_plugin(const py::object& self, const py::object& runtime_type,
                       const py::object& script_type) {
    try {
        return self.attr("manifest_runtimes").attr("get")(runtime_type).attr("get")(script_type);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

constexpr const char* kMainDoc = "The business logic that runs everything.";

py::object run(const py::dict& g, const py::object& self, const py::object& argv) {
    global(g, "sig_handlers").attr("enable_double_ctrl_c")();
    self.attr("args") = self.attr("parse_args")(argv);
    self.attr("configure_logging")();
    self.attr("load_entry_points")();

    py::object args = self.attr("args");
    py::object manifest_file = args.attr("manifest_file");
    py::object path = global(g, "pathlib").attr("Path")(manifest_file);
    if (!truthy(path.attr("is_file")())) {
        return fail(g, py::str("Manifest file '{}' does not exist").format(manifest_file));
    }
    py::object suffix = path.attr("suffix");
    if (suffix.not_equal(py::str(".tem"))) {
        return fail(g, py::str("Manifest file must have .tem extension"));
    }
    py::object manifest = global(g, "load")(manifest_file);

    py::object profile = args.attr("profile");
    py::object environ = global(g, "os").attr("environ");
    environ["KESTRUN_MANIFEST_FILE"] = py::str(path.attr("resolve")());
    if (truthy(profile)) environ["KESTRUN_MANIFEST_PROFILE"] = profile;

    py::object save_job_json = args.attr("path");
    if (truthy(save_job_json)) {
        manifest.attr("update")(py::dict("SAVE_JOB_JSON"_a = save_job_json));
    }
    if (truthy(args.attr("follow_symlink"))) {
        manifest.attr("update")(py::dict("follow_symlink"_a = true));
    }

    py::object profiles = manifest.attr("get")("profiles", py::dict());
    global(g, "logger").attr("debug")(py::str("Profiles: {}").format(profiles));
    py::list profile_names(profiles.attr("keys")());
    if (truthy(profile) && !profiles.contains(profile)) {
        return fail(g, py::str("{} is not a valid profile, vailable profiles: {}")
                           .format(profile, profile_names));
    }

    py::object script_type = manifest.attr("get")("type", py::none());
    py::object profile_settings = profiles.attr("get")(profile, py::dict());
    py::object runtime_name = profile_settings.attr("get")("runtime", py::none());
    py::object runtimes = manifest.attr("get")("runtimes", py::dict());
    py::object runtime = runtimes.attr("get")(runtime_name, py::dict());
    py::object runtime_type = runtime.attr("get")("type", "system");

    py::object plugin = find_plugin(self, runtime_type, script_type);
    if (!truthy(plugin)) {
        py::str text("No manifest runtime available for script type '{}' with runtime '{}'");
        return fail(g, text.format(script_type, runtime_type));
    }
    py::object passthrough = self.attr("env").attr("argv").attr("custom");
    return plugin(profile_settings, manifest, manifest_file, passthrough);
}

// The console entry point. A failure of the run is logged with its traceback and ends the
// process with status 1, so that a broken manifest or plug-in never looks like success; a
// result that is no integer still means status 0.
void console_main(const py::dict& g) {
    py::object result;
    try {
        result = global(g, "manifest_runtime").attr("main")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        global(g, "logger").attr("exception")("Manifest run failed",
                                              "exc_info"_a = exc_info(error));
        global(g, "sys").attr("exit")(1);
        return;
    }
    PyObject* status = PyNumber_Long(result.ptr());
    if (status == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    global(g, "sys").attr("exit")(py::reinterpret_steal<py::object>(status));
}

py::object make_manifest_runtime(py::module_& m, const py::dict& g) {
    namespace native = kestrun::native;
    py::dict ns;
    ns["CLI_DESCRIPTION"] = py::str(cli_description());
    ns["__init__"] = native::method(py::cpp_function(
        [g](const py::object& self, const py::object& parser) { init(g, self, parser); },
        py::name("_init"), "self"_a, "parser"_a = py::none()));
    ns["parse_args"] = native::method(py::cpp_function(
        [g](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
            return parse_args(g, self, args, kwargs);
        },
        py::name("parse_args"), kParseArgsDoc));
    ns["print_help"] =
        native::method(py::cpp_function(&print_help, py::name("print_help"), "self"_a));
    ns["configure_logging"] = native::method(py::cpp_function(
        [g](const py::object& self) { configure_logging(g, self); },
        py::name("configure_logging"), "self"_a));
    ns["load_entry_points"] = native::method(py::cpp_function(
        [g](const py::object& self) { load_entry_points(g, self); },
        py::name("load_entry_points"), "self"_a));
    ns["main"] = native::method(py::cpp_function(
        [g](const py::object& self, const py::object& argv) { return run(g, self, argv); },
        py::name("main"), "self"_a, "argv"_a = py::none(), kMainDoc));
    py::object object_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return native::make_class(m, "ManifestRuntime", py::make_tuple(object_type), ns);
}

}  // namespace

PYBIND11_MODULE(runtime, m) {
    py::options options;
    options.disable_function_signatures();
    namespace native = kestrun::native;

    for (const char* name : {"os", "sys", "logging", "pathlib", "argparse"}) {
        m.attr(name) = py::module_::import(name);
    }
    native::import_quietly_into(m, "pkg_resources", "iter_entry_points");
    m.attr("log") = py::module_::import("kestrun.log");
    m.attr("sig_handlers") = py::module_::import("kestrun.utils.sig_handlers");
    native::import_into(m, "kestrun.utils.utils", "get_runtime_env");
    native::import_into(m, "kestrun.utils.parser", "Kestrun_HelpFormatter");
    native::import_sibling_into(m, "manifest", "load");

    m.attr("MANIFEST_PLUGIN_ENTRYPOINT") = "kestrun.manifest.runtimes";
    py::list runtime_types;
    runtime_types.append("system");
    runtime_types.append("virtualenv");
    m.attr("RUNTIME_TYPES") = runtime_types;
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    py::dict g = native::globals_of(m);
    m.attr("ManifestRuntime") = make_manifest_runtime(m, g);
    m.def("main", [g]() { console_main(g); });
    m.attr("manifest_runtime") = m.attr("ManifestRuntime")();
}
