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
#include <csignal>
#include <optional>
#include <string>

#include "native/module.hpp"

using namespace kestrun::native;

namespace {

std::string cli_description() {
    return "Kestrun script command line arguments.\n"
           "Non-recognized args will pass-through to the user job file.\n\n" +
           std::string(80, '-') + "\n";
}

void init(const Env& env, const py::object& self, py::object parser) {
    if (!truthy(parser)) {
        parser = env.global("argparse").attr("ArgumentParser")("add_help"_a = false);
        parser.attr("formatter_class") = env.global("Kestrun_HelpFormatter");
        py::dict prog("prog"_a = parser.attr("prog"));
        parser.attr("description") =
            checked(PyNumber_Remainder(self.attr("CLI_DESCRIPTION").ptr(), prog.ptr()));
        parser.attr("epilog") = py::none();
    }
    self.attr("parser") = parser;
    self.attr("args") = env.global("argparse").attr("Namespace")();
    self.attr("env") = env.global("get_runtime_env")();
    self.attr("manifest_runtimes") = py::dict();
}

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

const char kParseArgsDoc[] = "parse and return cli arguments";
py::object parse_args(const Env& env, const py::object& self, const py::args& args,
                      const py::kwargs& kwargs) {
    py::object parser = self.attr("parser");
    add_manifest_options(parser);
    auto [namespace_, unknowns] = unpack<2>(parser.attr("parse_known_args")(*args, **kwargs));
    if (truthy(getattr_or(namespace_, "help", py::bool_(false))) ||
        !truthy(namespace_.attr("manifest_file"))) {
        self.attr("print_help")();
    }
    py::object sys = env.global("sys");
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

// The runner's debug switch: "-v" anywhere in the pass-through text (so --no-verify counts
// too) or a non-empty DEBUG variable.
bool debug_requested(const Env& env, const py::object& self) {
    py::object custom = self.attr("env").attr("argv").attr("custom");
    if (contains(joined(" ", custom), py::str("-v"))) return true;
    return truthy(env.global("os").attr("environ").attr("get")("DEBUG"));
}

void configure_logging(const Env& env, const py::object& self) {
    py::object logging = env.global("logging");
    py::object root = logging.attr("getLogger")();
    root.attr("addHandler")(env.global("log").attr("managed_handlers").attr("screen"));
    root.attr("setLevel")(logging.attr(debug_requested(env, self) ? "DEBUG" : "INFO"));
}

// The exc_info triple of a caught Python error, for records that carry its traceback.
py::tuple exc_info(const py::error_already_set& error) {
    py::object trace =
        error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    return py::make_tuple(error.type(), error.value(), trace);
}

py::object load_plugin(const Env& env, const py::handle& entry_point) {
    try {
        return entry_point.attr("load")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::str text("\nError loading manifest plugin '{p}' entrypoint '{m}'\n\n");
        py::object message =
            text.format("p"_a = entry_point.attr("name"), "m"_a = entry_point.attr("module_name"));
        env.global("logger").attr("exception")(message, "exc_info"_a = exc_info(error));
        throw;
    }
}

void load_entry_points(const Env& env, const py::object& self) {
    py::object table = self.attr("manifest_runtimes");
    for (const py::handle runtime_type : env.global("RUNTIME_TYPES")) {
        py::object plugins = table.attr("setdefault")(runtime_type, py::dict());
        py::object group =
            py::str("{}.{}").format(env.global("MANIFEST_PLUGIN_ENTRYPOINT"), runtime_type);
        for (const py::handle entry_point : env.global("iter_entry_points")("group"_a = group)) {
            py::object plugin = load_plugin(env, entry_point);
            env.global("logger").attr("debug")(
                py::str("Loaded plugin for script type '{}' with runtime '{}': {}")
                    .format(entry_point.attr("name"), runtime_type, plugin));
            plugins[entry_point.attr("name")] = plugin;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The steps of a run. A failed check writes its error record and ends the process with
// status 1; should a replaced sys.exit return, the check reports false and the run returns
// None.

bool fail(const Env& env, const py::object& message) {
    env.global("logger").attr("error")(message);
    env.global("sys").attr("exit")(1);
    return false;
}

bool check_manifest_file(const Env& env, const py::object& manifest_file) {
    py::object path = env.global("pathlib").attr("Path")(manifest_file);
    if (!truthy(path.attr("is_file")())) {
        return fail(env, py::str("Manifest file '{}' does not exist").format(manifest_file));
    }
    if (!equal(path.attr("suffix"), py::str(".tem"))) {
        return fail(env, py::str("Manifest file must have .tem extension"));
    }
    return true;
}

// What the plug-in and the job's processes inherit.
void export_manifest_environment(const Env& env, const py::object& args) {
    py::object environ = env.global("os").attr("environ");
    py::object path = env.global("pathlib").attr("Path")(args.attr("manifest_file"));
    environ["KESTRUN_MANIFEST_FILE"] = py::str(path.attr("resolve")());
    py::object profile = args.attr("profile");
    if (truthy(profile)) environ["KESTRUN_MANIFEST_PROFILE"] = profile;
}

// The runner's options that are meant for the job ride along in the manifest.
void add_job_options(const py::object& manifest, const py::object& args) {
    py::object save_job_json = args.attr("path");
    if (truthy(save_job_json)) manifest.attr("update")(py::dict("SAVE_JOB_JSON"_a = save_job_json));
    if (truthy(args.attr("follow_symlink"))) {
        manifest.attr("update")(py::dict("follow_symlink"_a = true));
    }
}

// The settings of the profile named on the command line (an empty mapping for none), or
// nothing when the manifest has no such profile.
std::optional<py::object> chosen_profile(const Env& env, const py::object& manifest,
                                         const py::object& profile) {
    py::object profiles = manifest.attr("get")("profiles", py::dict());
    env.global("logger").attr("debug")(py::str("Profiles: {}").format(profiles));
    py::list profile_names(profiles.attr("keys")());
    if (truthy(profile) && !contains(profiles, profile)) {
        fail(env, py::str("{} is not a valid profile, vailable profiles: {}")
                      .format(profile, profile_names));
        return std::nullopt;
    }
    return profiles.attr("get")(profile, py::dict());
}

py::object runtime_type_of(const py::object& manifest, const py::object& profile_settings) {
    py::object runtime_name = profile_settings.attr("get")("runtime", py::none());
    py::object runtimes = manifest.attr("get")("runtimes", py::dict());
    return runtimes.attr("get")(runtime_name, py::dict()).attr("get")("type", "system");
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

std::optional<py::object> chosen_plugin(const Env& env, const py::object& self,
                                        const py::object& manifest,
                                        const py::object& profile_settings) {
    py::object script_type = manifest.attr("get")("type", py::none());
    py::object runtime_type = runtime_type_of(manifest, profile_settings);
    py::object plugin = find_plugin(self, runtime_type, script_type);
    if (truthy(plugin)) return plugin;
    py::str text("No manifest runtime available for script type '{}' with runtime '{}'");
    fail(env, text.format(script_type, runtime_type));
    return std::nullopt;
}

const char kMainDoc[] = "The business logic that runs everything.";
py::object runtime_main(const Env& env, const py::object& self, const py::object& argv) {
    env.global("sig_handlers").attr("enable_double_ctrl_c")();
    self.attr("args") = self.attr("parse_args")(argv);
    self.attr("configure_logging")();
    self.attr("load_entry_points")();

    py::object args = self.attr("args");
    py::object manifest_file = args.attr("manifest_file");
    if (!check_manifest_file(env, manifest_file)) return py::none();
    py::object manifest = env.global("load")(manifest_file);
    export_manifest_environment(env, args);
    add_job_options(manifest, args);
    auto profile_settings = chosen_profile(env, manifest, args.attr("profile"));
    if (!profile_settings) return py::none();
    auto plugin = chosen_plugin(env, self, manifest, *profile_settings);
    if (!plugin) return py::none();

    py::object passthrough = self.attr("env").attr("argv").attr("custom");
    return (*plugin)(*profile_settings, manifest, manifest_file, passthrough);
}

// ---------------------------------------------------------------------------------------
// The console entry point

// The reader of a pipe went away (`| head`): end as a tool killed by SIGPIPE shows it, and
// point standard output at the null device so that the interpreter's own flush at exit finds
// nothing to complain about.
void end_on_closed_output(const Env& env) {
    py::object os = env.global("os");
    py::object sys = env.global("sys");
    try {
        py::object null_device = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
        os.attr("dup2")(null_device, sys.attr("stdout").attr("fileno")());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;  // a standard output without a descriptor
    }
    sys.attr("exit")(128 + SIGPIPE);
}

// The screen handler notes a closed pipe that it met while logging and carries on quietly.
bool screen_lost_output(const Env& env) {
    py::object screen = env.global("log").attr("managed_handlers").attr("screen");
    return truthy(getattr_or(screen, "output_lost", py::bool_(false)));
}

void flush_output(const Env& env) {
    py::object out = env.global("sys").attr("stdout");
    if (out.is_none()) return;
    try {
        out.attr("flush")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_BrokenPipeError)) throw;
        end_on_closed_output(env);
    }
    if (screen_lost_output(env)) end_on_closed_output(env);
}

// The exception as one line: its type and its text with line breaks folded.
py::str cause_of(const py::error_already_set& error) {
    py::str type_name = error.type().attr("__name__");
    PyObject* text = PyObject_Str(error.value().ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return type_name;
    }
    py::str words = joined(" ", checked(text).attr("split")());
    if (PyUnicode_GetLength(words.ptr()) == 0) return type_name;
    return py::str("{}: {}").format(type_name, words);
}

// One line on standard error naming the manifest and the cause; the traceback before it only
// under the runner's debug switch.
void report_failure(const Env& env, const py::error_already_set& error) {
    py::object runtime = env.global("manifest_runtime");
    py::object stderr_ = env.global("sys").attr("stderr");
    bool debugging = false;
    try {
        debugging = debug_requested(env, runtime);
    } catch (py::error_already_set& broken) {
        if (!broken.matches(PyExc_Exception)) throw;
    }
    if (debugging) {
        py::module_::import("traceback")
            .attr("print_exception")(error.type(), error.value(), exc_info(error)[2],
                                     "file"_a = stderr_);
    }
    py::str line = cause_of(error);
    py::object manifest_file = getattr_or(runtime.attr("args"), "manifest_file", py::none());
    if (truthy(manifest_file)) line = py::str("{}: {}").format(manifest_file, line);
    stderr_.attr("write")(py::str("{}: {}\n").format(runtime.attr("parser").attr("prog"), line));
    stderr_.attr("flush")();
}

// The plug-in's result as an exit status; none (so status 0) when int() refuses it.
std::optional<py::object> exit_status(const py::object& result) {
    PyObject* status = PyNumber_Long(result.ptr());
    if (status != nullptr) return checked(status);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// A failure of the run ends the process with status 1, so that a broken manifest or plug-in
// never looks like success. Standard output is flushed here, while a closed pipe can still
// be handled.
void console_main(const Env& env) {
    std::optional<py::object> status;
    try {
        status = exit_status(env.global("manifest_runtime").attr("main")());
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_BrokenPipeError)) return end_on_closed_output(env);
        if (error.matches(PyExc_SystemExit)) {
            flush_output(env);
            throw;
        }
        if (!error.matches(PyExc_Exception)) throw;
        report_failure(env, error);
        status = py::int_(1);
    }
    flush_output(env);
    if (status) env.global("sys").attr("exit")(*status);
}

}  // namespace

KESTRUN_MODULE(runtime, m) {
    m.import("os").import("sys").import("logging").import("pathlib").import("argparse");
    m.from_quietly("pkg_resources", {"iter_entry_points"})
        .from("kestrun", {"log"})
        .from("kestrun.utils", {"sig_handlers"})
        .from("kestrun.utils.utils", {"get_runtime_env"})
        .from("kestrun.utils.parser", {"Kestrun_HelpFormatter"})
        .from(".manifest", {"load"});
    m.set("MANIFEST_PLUGIN_ENTRYPOINT", "kestrun.manifest.runtimes");
    m.set("RUNTIME_TYPES", text_list({"system", "virtualenv"}));
    m.logger();
    m.set("ManifestRuntime",
          Class(m, "ManifestRuntime")
              .set("CLI_DESCRIPTION", cli_description())
              .method("__init__", &init, "self"_a, "parser"_a = py::none())
              .method("parse_args", &parse_args, kParseArgsDoc)
              .method("print_help", &print_help, "self"_a)
              .method("configure_logging", &configure_logging, "self"_a)
              .method("load_entry_points", &load_entry_points, "self"_a)
              .method("main", &runtime_main, "self"_a, "argv"_a = py::none(), kMainDoc)
              .make());
    m.def("main", &console_main);
    m.set("manifest_runtime", m["ManifestRuntime"]());
}
