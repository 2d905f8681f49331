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
// What the functions look up and build on every call is made once here (abstract/module_state).
#include "abstract/checks.hpp"
#include "abstract/command.hpp"
#include "abstract/init_check.hpp"
#include "abstract/module_state.hpp"
#include "abstract/python_matcher.hpp"
#include "abstract/tokens.hpp"
#include "native/module.hpp"

using namespace kestrun::native;

namespace {

constexpr const char kCsvUrl[] =
    "https://github.com/Velmoria/tavrel.plugins/blob/master/src/tavrel/plugins/pid_tokens.csv";

constexpr const char kCommandHelp[] =
    "Discover what changes must be made to existing test environments to conform to the new "
    "token discovery.";

py::object table_file(const Module& m) {
    py::object path = m["os"].attr("path");
    py::object plugins = m["tavrel"].attr("plugins");
    return path.attr("join")(path.attr("dirname")(plugins.attr("__file__")), "pid_tokens.csv");
}

py::object compiled(const Module& m, std::string_view pattern) {
    return m["re"].attr("compile")(py::str(pattern.data(), pattern.size()));
}

const char kCommandDoc[] =
    "\n    Command to discover what changes need to be made in a repo to conform to the\n"
    "    new abstract tokens discovery\n    ";

py::object command_class(const Module& m) {
    py::object except_log = m["except_log"];
    return Class(m, "MigrateAbstractCommand", {m["Subcommand"]}, kCommandDoc)
        .set("name", "abstract")
        .set("help", kCommandHelp)
        .set("description", kCommandHelp)
        .method("__init__", &kestrun::migrate::init)
        .method("get_parent_tokens", &kestrun::migrate::get_parent_tokens, "self"_a, "path"_a,
                kestrun::migrate::kParentTokensDoc)
        .method("run", &kestrun::migrate::run, "self"_a, "args"_a)
        .method("wait_for_thread_slot", &kestrun::migrate::wait_for_thread_slot, "self"_a,
                kestrun::migrate::kWaitDoc)
        .decorated(except_log, "check_yaml", &kestrun::migrate::check_yaml, "self"_a, "file_path"_a,
                   "msg_queue"_a, kestrun::migrate::kCheckYamlDoc)
        .decorated(except_log, "check_python", &kestrun::migrate::check_python, "self"_a,
                   "file_path"_a, "msg_queue"_a, kestrun::migrate::kCheckPythonDoc)
        .decorated(except_log, "check_init", &kestrun::migrate::check_init, "self"_a, "file_path"_a,
                   "msg_queue"_a, kestrun::migrate::kCheckInitDoc)
        .make();
}

// The objects the native roads stand in for, as the body made them.
py::object weak(const py::object& object) {
    return checked(PyWeakref_NewRef(object.ptr(), nullptr));
}

kestrun::migrate::Own own_objects(const Module& m) {
    return {weak(m["compute_tokens"]), weak(m[kestrun::migrate::kPlatformMatch]),
            weak(m[kestrun::migrate::kGazrelMatch]), weak(m[kestrun::migrate::kAbstractMatch])};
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
        .set("TOKEN_ORDER", text_list({"os", "platform", "model", "pid"}))
        .set("KNOWN_OS", text_set({"ardo", "ardola", "ardomo", "pelmo", "linux", "ventoz"}))
        .set("KNOWN_PLATFORMS", text_set({"traffo", "sindo", "l2sindo"}))
        .set("MAX_THREADS", 100)
        .set(kestrun::migrate::kPlatformMatch, compiled(m, kestrun::migrate::kPlatformPattern))
        .set(kestrun::migrate::kGazrelMatch, compiled(m, kestrun::migrate::kGazrelPattern))
        .set(kestrun::migrate::kAbstractMatch, compiled(m, kestrun::migrate::kAbstractPattern));
    m.def("read_tokens", &kestrun::migrate::read_tokens)
        .set("compute_tokens", unary_function(m.env(), "compute_tokens", "token_val",
                                              &kestrun::migrate::compute_tokens))
        .def("except_log", &kestrun::migrate::except_log, "f"_a);
    m.set("MigrateAbstractCommand", command_class(m));
    m.env().share(kestrun::migrate::make_state(own_objects(m)));
}
