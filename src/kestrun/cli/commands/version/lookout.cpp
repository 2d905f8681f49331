// kestrun.cli.commands.version.lookout: which versions the package index offers.
//
//   class LookoutVersions:
//       PYPI_CMD, CMD_OUTPUT_PATTERN
//       _process_package(cls, package_name, command, store=None, venv=None)   one query
//       get_all_available_versions(cls, packages, pre=False, venv=None)       one thread each
//       get_latest_version(cls, packages, version=None, pre=False, venv=None)
//
// Each query is a shell child process run through subprocess, with the environment's own
// installer. A query that failed (an error status, output that is not UTF-8) leaves no entry,
// so callers tell it apart from one the index answered without a version. Children lead
// sessions of their own: an interrupt of the caller stops them here, promptly, and not
// through the terminal. The waits (communicate, join) go through blocking_call, so a daemon
// thread stopped at interpreter exit hangs there instead of unwinding through our frames.
#include "native/gil.hpp"
#include "native/module.hpp"
#include "native/shell.hpp"

using namespace kestrun::native;

namespace {

constexpr const char* kVersionsPattern = R"(.*Available versions\: (?P<versions>.*))";

// Where the thread that runs a query keeps its child, for the thread that stops the queries.
constexpr const char* kQueryChild = "_kestrun_query_child";

py::object store_or_new(const py::object& store) { return store.is_none() ? py::dict() : store; }

py::object current_thread() { return py::module_::import("threading").attr("current_thread")(); }

// Ends a query's child and what it started (the child leads its own process group).
void stop_query(const Env& env, const py::handle& child) {
    if (!child.attr("poll")().is_none()) return;
    try {
        env.global("os").attr("killpg")(child.attr("pid"),
                                        py::module_::import("signal").attr("SIGKILL"));
    } catch (py::error_already_set& gone) {
        if (!gone.matches(PyExc_ProcessLookupError)) throw;
    }
}

void forget_child(const py::handle& thread) {
    if (PyObject_DelAttrString(thread.ptr(), kQueryChild) < 0) PyErr_Clear();
}

// (stdout, stderr) of the child; an interrupted wait stops it before the error goes on.
py::object wait_for(const Env& env, const py::object& child) {
    py::object thread = current_thread();
    py::setattr(thread, kQueryChild, child);
    try {
        py::object output = blocking_call(child.attr("communicate"));
        forget_child(thread);
        return output;
    } catch (py::error_already_set&) {
        forget_child(thread);
        stop_query(env, child);
        throw;
    }
}

py::object process_package(const Env& env, const py::object& cls, const py::object& package_name,
                           py::object command, py::object store, const py::object& venv) {
    py::object os = env.global("os");
    command = own_installer_line(os, venv, command);
    if (truthy(venv)) command = venv_wrapped(os, venv, command);
    py::object subprocess = env.global("subprocess");
    py::object child = subprocess.attr("Popen")(
        command, "shell"_a = true, "stdout"_a = subprocess.attr("PIPE"),
        "stderr"_a = subprocess.attr("PIPE"), "start_new_session"_a = true);
    auto [out, err] = unpack<2>(wait_for(env, child));
    store = store_or_new(store);
    if (py::object status = child.attr("returncode"); truthy(status)) {
        env.global("logger").attr("debug")("The query for %s failed with exit status %s",
                                           package_name, status);
        return store;
    }
    if (truthy(out)) {
        py::object pattern = cls.attr("CMD_OUTPUT_PATTERN");
        for (const py::handle line : list_copy(out.attr("splitlines")())) {
            py::object found = pattern.attr("match")(line.attr("decode")("utf-8"));
            if (found.is_none()) continue;
            store[package_name] = found.attr("group")("versions").attr("split")(", ");
            return store;
        }
    }
    store[package_name] = py::none();
    env.global("logger").attr("debug")("No matching distribution found for %s", package_name);
    return store;
}

// After the caller was interrupted: every running query is stopped, and its thread ended. A
// thread counts as running while it holds a child: a join that an interrupt cut short can
// leave the thread marked as stopped (Python 3.11).
void stop_queries(const Env& env, const py::list& threads) {
    for (bool running = true; running;) {
        running = false;
        for (const py::handle thread : list_copy(threads)) {
            py::object child = getattr_or(thread, kQueryChild, py::none());
            if (!child.is_none()) stop_query(env, child);
            if (child.is_none() && !truthy(thread.attr("is_alive")())) continue;
            running = true;
            blocking_call(thread.attr("join"), 0.05);
        }
    }
}

const char kGetAllAvailableVersionsDoc[] =
    "Get all available version of all packages\n\n"
    "Returns a mapping from each package name to the list of version texts that the\n"
    "package index offers, newest first, or None. The queries run side by side; one\n"
    "that failed leaves no entry.";
py::object get_all_available_versions(const Env& env, const py::object& cls,
                                      const py::object& packages, const py::object& pre,
                                      const py::object& venv) {
    py::object template_ = cls.attr("PYPI_CMD");
    if (truthy(pre)) template_ = template_ + py::str(" --pre");
    py::object os = env.global("os");
    py::dict store;
    py::list threads;
    py::object thread_class = env.global("Thread");
    py::object target = cls.attr("_process_package");
    try {
        for (const py::handle name : list_copy(packages)) {
            py::object command =
                checked(PyNumber_Remainder(template_.ptr(), shell_quote(name).ptr()));
            // No installer of its own: refused here, before any query runs.
            command = own_installer_line(os, venv, command);
            py::object thread = thread_class("target"_a = target,
                                             "args"_a = py::make_tuple(name, command, store, venv));
            threads.append(thread);
            blocking_call(thread.attr("start"));
        }
        for (const py::handle thread : threads) blocking_call(thread.attr("join"));
    } catch (py::error_already_set&) {
        stop_queries(env, threads);
        throw;
    }
    return store;
}

// `text` lies on the release line `requested`: it begins with it, and when the requested
// text ends in a digit, no digit follows (21.1 is met by 21.1.2 and 21.1rc1, not by 21.10).
bool on_release_line(const py::handle& text, const py::handle& requested) {
    if (!truthy(text.attr("startswith")(requested))) return false;
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_Check(requested.ptr())) return true;
    const Py_ssize_t size = PyUnicode_GetLength(requested.ptr());
    if (size == 0 || size >= PyUnicode_GetLength(text.ptr())) return true;
    auto digit = [](Py_UCS4 c) { return c >= '0' && c <= '9'; };
    return !(digit(PyUnicode_ReadChar(requested.ptr(), size - 1)) &&
             digit(PyUnicode_ReadChar(text.ptr(), size)));
}

const char kGetLatestVersionDoc[] =
    "Get the latest version of all packages\n\n"
    "Returns a mapping from each package name to its newest version text, or to the\n"
    "first one on the release line of `version` when a version is given; None when\n"
    "none fits.";
py::dict get_latest_version(const Env& env, const py::object& cls, const py::object& packages,
                            py::object version, const py::object& pre, const py::object& venv) {
    py::object versions = cls.attr("get_all_available_versions")(packages, pre, venv);
    py::list items = items_of(versions);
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
            if (on_release_line(text, version)) {
                result[package] = text;
                break;
            }
        }
    }
    return result;
}

const char kLookoutVersionsDoc[] =
    "\n    Command to check the latest version of a list of packages\n    ";

}  // namespace

KESTRUN_MODULE(lookout, m) {
    m.import("re").import("os").import("subprocess").from("threading", {"Thread"});
    m.import("logging");
    m.from("packaging.version", {"Version"});
    m.logger();

    Class lookout(m, "LookoutVersions", {}, kLookoutVersionsDoc);
    lookout.set("PYPI_CMD", "pip index versions %s")
        .set("CMD_OUTPUT_PATTERN", m["re"].attr("compile")(kVersionsPattern))
        .classmethod("_process_package", &process_package, "cls"_a, "package_name"_a, "command"_a,
                     "store"_a = py::none(), "venv"_a = py::none())
        .classmethod("get_all_available_versions", &get_all_available_versions, "cls"_a,
                     "packages"_a, "pre"_a = false, "venv"_a = py::none(),
                     kGetAllAvailableVersionsDoc)
        .classmethod("get_latest_version", &get_latest_version, "cls"_a, "packages"_a,
                     "version"_a = py::none(), "pre"_a = false, "venv"_a = py::none(),
                     kGetLatestVersionDoc);
    m.set("LookoutVersions", lookout.make());
}
