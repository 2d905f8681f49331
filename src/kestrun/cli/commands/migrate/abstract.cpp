// kestrun.cli.commands.migrate.abstract: the migrate abstract command.
//
// It scans a test repository and logs, per file, the device tokens to change under the new
// token scheme:
//   MigrateAbstractCommand(Subcommand)
//     __init__, run, wait_for_thread_slot   abstract/command.cpp
//     get_parent_tokens, check_init          abstract/init_check.cpp (package files)
//     check_yaml, check_python               abstract/checks.cpp (worker threads)
//   read_tokens, compute_tokens              abstract/tokens.cpp (the token table)
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "abstract/checks.hpp"
#include "abstract/command.hpp"
#include "abstract/init_check.hpp"
#include "abstract/python_matcher.hpp"
#include "abstract/tokens.hpp"
#include "native/pyclass.hpp"

namespace py = pybind11;
namespace native = kestrun::native;
namespace migrate = kestrun::migrate;

namespace {

constexpr const char* kCsvUrl =
    "https://github.com/Velmoria/tavrel.plugins/blob/master/src/tavrel/plugins/pid_tokens.csv";

constexpr const char* kAbstractPattern =
    R"((?P<declare_func>declare_(token|package))\(\s*__name__\s*\))";

constexpr const char* kCommandHelp =
    "Discover what changes must be made to existing test environments to conform to the new "
    "token discovery.";
constexpr const char* kCommandDoc =
    "\n    Command to discover what changes need to be made in a repo to conform to the\n"
    "    new abstract tokens discovery\n    ";

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

py::set text_set(std::initializer_list<const char*> items) { return py::set(text_list(items)); }

void import_modules(py::module_& m) {
    for (const char* name : {"os", "re", "yaml", "time", "queue", "logging", "threading", "csv"}) {
        m.attr(name) = py::module_::import(name);
    }
    native::import_into(m, "kestrun.utils.yaml", "Loader");
    native::import_into(m, "kestrun.cli.base", "Subcommand");
    py::module_::import("tavrel.plugins");
    m.attr("tavrel") = py::module_::import("tavrel");
}

py::object make_command_class(py::module_& m, const py::dict& g) {
    auto cls = std::make_shared<py::object>();
    py::object except_log = g["except_log"];
    auto logged = [&](const py::cpp_function& plain) { return except_log(plain); };
    py::dict ns;
    ns["name"] = "abstract";
    ns["help"] = kCommandHelp;
    ns["description"] = kCommandHelp;
    ns["__init__"] = native::method(migrate::init_method(g, cls));
    ns["get_parent_tokens"] = native::method(migrate::get_parent_tokens_method(g));
    ns["run"] = native::method(migrate::run_method(g));
    ns["wait_for_thread_slot"] = native::method(migrate::wait_for_thread_slot_method(g));
    ns["check_yaml"] = logged(migrate::check_yaml_method(g));
    ns["check_python"] = logged(migrate::check_python_method(g));
    ns["check_init"] = logged(migrate::check_init_method(g, g["PYTHON_ABSTRACT_MATCH"]));
    py::object command = native::make_class(m, "MigrateAbstractCommand",
                                            py::make_tuple(g["Subcommand"]), ns, py::str(kCommandDoc));
    *cls = py::weakref(command);
    return command;
}

}  // namespace

PYBIND11_MODULE(abstract, m) {
    py::options options;
    options.disable_function_signatures();
    py::dict g = native::globals_of(m);

    import_modules(m);
    py::object os_path = m.attr("os").attr("path");
    m.attr("PID_TOKENS_FILE") = os_path.attr("join")(
        os_path.attr("dirname")(py::module_::import("tavrel.plugins").attr("__file__")),
        "pid_tokens.csv");
    for (const char* table : {"TOKEN_HIERARCHY", "PID_TOKENS", "MODEL_TOKENS", "PLATFORM_TOKENS"}) {
        m.attr(table) = py::dict();
    }
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("CSV_URL") = kCsvUrl;
    m.attr("TOKEN_ORDER") = text_list({"os", "platform", "model", "pid"});
    m.attr("KNOWN_OS") = text_set({"ardo", "ardola", "ardomo", "pelmo", "linux", "ventoz"});
    m.attr("KNOWN_PLATFORMS") = text_set({"traffo", "sindo", "l2sindo"});
    m.attr("MAX_THREADS") = 100;
    py::object compile = m.attr("re").attr("compile");
    // The Python source check's native scan reproduces exactly these two patterns.
    m.attr("PYTHON_PLATFORM_MATCH") = compile(py::str(std::string(migrate::kPlatformPattern)));
    m.attr("PYTHON_GAZREL_MATCH") = compile(py::str(std::string(migrate::kGazrelPattern)));
    m.attr("PYTHON_ABSTRACT_MATCH") = compile(kAbstractPattern);

    m.attr("read_tokens") = migrate::read_tokens_function(g);
    m.attr("compute_tokens") = migrate::compute_tokens_function(g);
    m.attr("except_log") = migrate::except_log_function(g);
    m.attr("MigrateAbstractCommand") = make_command_class(m, g);
}
