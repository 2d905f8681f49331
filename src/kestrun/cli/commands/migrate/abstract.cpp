// kestrun.cli.commands.migrate.abstract: the migrate abstract command.
//
// It scans a test repository and logs, per file, the device tokens to change under the new
// token scheme:
//   read_tokens, compute_tokens              abstract/tokens.cpp (the token table)
//   except_log                               abstract/command.cpp
//   MigrateAbstractCommand(Subcommand)
//     __init__, run, wait_for_thread_slot    abstract/command.cpp
//     get_parent_tokens, check_init          abstract/init_check.cpp (package files)
//     check_yaml, check_python               abstract/checks.cpp (worker threads)
#include "abstract/checks.hpp"
#include "abstract/command.hpp"
#include "abstract/init_check.hpp"
#include "abstract/python_matcher.hpp"
#include "abstract/source_text.hpp"
#include "abstract/tokens.hpp"
#include "native/module.hpp"

namespace py = pybind11;
namespace native = kestrun::native;
namespace migrate = kestrun::migrate;
using namespace pybind11::literals;

namespace {

constexpr const char* kCsvUrl =
    "https://github.com/Velmoria/tavrel.plugins/blob/master/src/tavrel/plugins/pid_tokens.csv";

constexpr const char* kCommandHelp =
    "Discover what changes must be made to existing test environments to conform to the new "
    "token discovery.";
constexpr const char* kCommandDoc =
    "\n    Command to discover what changes need to be made in a repo to conform to the\n"
    "    new abstract tokens discovery\n    ";

py::object table_file(const native::Module& m) {
    py::object path = m["os"].attr("path");
    py::object plugins = m["tavrel"].attr("plugins");
    return path.attr("join")(path.attr("dirname")(plugins.attr("__file__")), "pid_tokens.csv");
}

py::object compiled(const native::Module& m, std::string_view pattern) {
    return m["re"].attr("compile")(py::str(pattern.data(), pattern.size()));
}

// The patterns as compiled here: the native matchers serve while the attributes still hold
// these very objects.
py::dict own_patterns(const native::Module& m) {
    py::dict own;
    for (const char* name :
         {"PYTHON_PLATFORM_MATCH", "PYTHON_GAZREL_MATCH", "PYTHON_ABSTRACT_MATCH"}) {
        own[name] = m[name];
    }
    return own;
}

py::object command_class(const native::Module& m) {
    py::object except_log = m["except_log"];
    return native::Class(m, "MigrateAbstractCommand", {m["Subcommand"]}, py::str(kCommandDoc))
        .set("name", "abstract")
        .set("help", kCommandHelp)
        .set("description", kCommandHelp)
        .method("__init__", &migrate::init)
        .method("get_parent_tokens", &migrate::get_parent_tokens, "self"_a, "path"_a,
                migrate::kParentTokensDoc)
        .method("run", &migrate::run, "self"_a, "args"_a)
        .method("wait_for_thread_slot", &migrate::wait_for_thread_slot, "self"_a, migrate::kWaitDoc)
        .decorated(except_log, "check_yaml", &migrate::check_yaml, "self"_a, "file_path"_a,
                   "msg_queue"_a, migrate::kCheckYamlDoc)
        .decorated(except_log, "check_python", &migrate::check_python, "self"_a, "file_path"_a,
                   "msg_queue"_a, migrate::kCheckPythonDoc)
        .decorated(except_log, "check_init", &migrate::check_init, "self"_a, "file_path"_a,
                   "msg_queue"_a, migrate::kCheckInitDoc)
        .make();
}

}  // namespace

KESTRUN_MODULE(abstract, m) {
    m.import("os")
        .import("re")
        .import("yaml")
        .import("time")
        .import("queue")
        .import("logging")
        .import("threading")
        .import("csv")
        .from("kestrun.utils.yaml", {"Loader"})
        .from("kestrun.cli.base", {"Subcommand"})
        .import("tavrel.plugins");
    m.set("PID_TOKENS_FILE", table_file(m))
        .set("TOKEN_HIERARCHY", py::dict())
        .set("PID_TOKENS", py::dict())
        .set("MODEL_TOKENS", py::dict())
        .set("PLATFORM_TOKENS", py::dict())
        .logger()
        .set("CSV_URL", kCsvUrl)
        .set("TOKEN_ORDER", native::text_list({"os", "platform", "model", "pid"}))
        .set("KNOWN_OS", native::text_set({"ardo", "ardola", "ardomo", "pelmo", "linux", "ventoz"}))
        .set("KNOWN_PLATFORMS", native::text_set({"traffo", "sindo", "l2sindo"}))
        .set("MAX_THREADS", 100)
        .set("PYTHON_PLATFORM_MATCH", compiled(m, migrate::kPlatformPattern))
        .set("PYTHON_GAZREL_MATCH", compiled(m, migrate::kGazrelPattern))
        .set("PYTHON_ABSTRACT_MATCH", compiled(m, migrate::kAbstractPattern))
        .set(migrate::kOwnPatterns, own_patterns(m));
    m.def("read_tokens", &migrate::read_tokens)
        .def("compute_tokens", &migrate::compute_tokens, "token_val"_a)
        .def("except_log", &migrate::except_log, "f"_a);
    m.set("MigrateAbstractCommand", command_class(m));
}
