// kestrun.cli.commands.version.lookout: which versions the package index offers.
//
//   class LookoutVersions:
//       PYPI_CMD, CMD_OUTPUT_PATTERN
//       _process_package(cls, package_name, command, store=None, venv=None)   one query
//       get_all_available_versions(cls, packages, pre=False, venv=None)       one thread each
//       get_latest_version(cls, packages, version=None, pre=False, venv=None)
//
// Each query is a shell child process run through subprocess, whose communicate() and
// Thread.join() hand the GIL over while they wait.
#include "native/module.hpp"
#include "native/shell.hpp"

using namespace kestrun::native;

namespace {

constexpr const char* kClassDoc =
    "\n    Command to check the latest version of a list of packages\n    ";

constexpr const char* kVersionsPattern = R"(.*Available versions\: (?P<versions>.*))";

py::object store_or_new(const py::object& store) { return store.is_none() ? py::dict() : store; }

py::object process_package(const Env& env, const py::object& cls, const py::object& package_name,
                           py::object command, py::object store, const py::object& venv) {
    if (truthy(venv)) command = venv_wrapped(env.global("os"), venv, command);
    py::object subprocess = env.global("subprocess");
    py::object child =
        subprocess.attr("Popen")(command, "shell"_a = true, "stdout"_a = subprocess.attr("PIPE"),
                                 "stderr"_a = subprocess.attr("PIPE"));
    auto [out, err] = unpack<2>(child.attr("communicate")());
    if (truthy(out)) {
        py::object pattern = cls.attr("CMD_OUTPUT_PATTERN");
        for (const py::handle line : list_copy(out.attr("splitlines")())) {
            py::object found = pattern.attr("match")(line.attr("decode")("utf-8"));
            if (found.is_none()) continue;
            store = store_or_new(store);
            store[package_name] = found.attr("group")("versions").attr("split")(", ");
            return store;
        }
    }
    store = store_or_new(store);
    store[package_name] = py::none();
    env.global("logger").attr("debug")("No matching distribution found for %s", package_name);
    return store;
}

constexpr const char* kAllVersionsDoc =
    "Get all available version of all packages\n\n"
    "Returns a mapping from each package name to the list of version texts that the\n"
    "package index offers, newest first, or None. The queries run side by side.";
py::object get_all_available_versions(const Env& env, const py::object& cls,
                                      const py::object& packages, const py::object& pre,
                                      const py::object& venv) {
    py::object template_ = cls.attr("PYPI_CMD");
    if (truthy(pre)) template_ = template_ + py::str(" --pre");
    py::dict store;
    py::list threads;
    py::object thread_class = env.global("Thread");
    py::object target = cls.attr("_process_package");
    for (const py::handle name : py::iter(packages)) {
        py::object command = checked(PyNumber_Remainder(template_.ptr(), shell_quote(name).ptr()));
        py::object thread = thread_class("target"_a = target,
                                         "args"_a = py::make_tuple(name, command, store, venv));
        threads.append(thread);
        thread.attr("start")();
    }
    for (const py::handle thread : list_copy(threads)) thread.attr("join")();
    return store;
}

constexpr const char* kLatestDoc =
    "Get the latest version of all packages\n\n"
    "Returns a mapping from each package name to its newest version text, or to the\n"
    "first one that begins with `version` when a version is given; None when none fits.";
py::dict get_latest_version(const Env& env, const py::object& cls, const py::object& packages,
                            py::object version, const py::object& pre, const py::object& venv) {
    py::object versions = cls.attr("get_all_available_versions")(packages, pre, venv);
    py::list items = checked<py::list>(PyMapping_Items(versions.ptr()));
    py::dict result;
    if (!truthy(version)) {
        for (const py::handle item : items) {
            auto [package, found] = unpack<2>(item);
            result[package] = truthy(found) ? py::object(found[py::int_(0)]) : py::none();
        }
        return result;
    }
    if (py::isinstance(version, env.global("Version"))) version = py::str(version);
    for (const py::handle item : items) {
        auto [package, found] = unpack<2>(item);
        result[package] = py::none();
        if (!truthy(found)) continue;
        for (const py::handle text : list_copy(found)) {
            if (truthy(text.attr("startswith")(version))) {
                result[package] = text;
                break;
            }
        }
    }
    return result;
}

}  // namespace

KESTRUN_MODULE(lookout, m) {
    m.import("re").import("os").import("subprocess").from("threading", {"Thread"});
    m.import("logging");
    m.from("packaging.version", {"Version"});
    m.logger();

    kestrun::native::Class lookout(m, "LookoutVersions", {}, py::str(kClassDoc));
    lookout.set("PYPI_CMD", "pip index versions %s")
        .set("CMD_OUTPUT_PATTERN", m["re"].attr("compile")(kVersionsPattern))
        .classmethod("_process_package", &process_package, "cls"_a, "package_name"_a, "command"_a,
                     "store"_a = py::none(), "venv"_a = py::none())
        .classmethod("get_all_available_versions", &get_all_available_versions, "cls"_a,
                     "packages"_a, "pre"_a = false, "venv"_a = py::none(), kAllVersionsDoc)
        .classmethod("get_latest_version", &get_latest_version, "cls"_a, "packages"_a,
                     "version"_a = py::none(), "pre"_a = false, "venv"_a = py::none(), kLatestDoc);
    m.set("LookoutVersions", lookout.make());
}
