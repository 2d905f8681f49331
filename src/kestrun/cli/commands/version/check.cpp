// kestrun.cli.commands.version.check: `kestrun version check`, the installed toolkit release,
// its major.minor bracket, and the outdated-package report.
//
//   VersionCheckSubCommand(Subcommand)
//     __init__                          KESTRUN_PKGS_PATTERNS, --outdated, --include
//     run                               version, python, bracket check, table or report
//     _check_kestrun_version_bracket    one major.minor range, or a critical table and raise
//     _get_installed_pkgs               the working set, sorted by name
//     _filter_for_pkg                   distributions whose name matches a pattern
//     _check_for_updates                the installer's listings as a table, hints and gaps
//     _print_pkg_versions               a Package/Version table at a named level
//
// Distributions are known by the name their metadata gives: installers write normalised
// folder names (lumora_libs_parser-0.1.0.dist-info), from which pkg_resources makes
// "lumora-libs-parser", a name neither the package pattern nor the installer's listing uses.
#include <algorithm>
#include <string>
#include <string_view>

#include "native/gil.hpp"
#include "native/module.hpp"
#include "native/shell.hpp"

using namespace kestrun::native;

namespace {

constexpr const char* kDescription =
    "\n    Display the installed Kestrun version, including all individual components.\n    ";
constexpr const char* kNotInstalled =
    "This command can only be used in a Python environment with Kestrun installed.";
constexpr const char* kMismatch =
    "Fix version mismatches by updating all packages to the same {major}.{minor}.x version "
    "range using:\n\n    kestrun version update [version]";
constexpr const char* kNoIndex =
    "Failed to collect up-to-date package information from PyPI. Do you have adquate network "
    "connectivity/proxy?";
constexpr const char* kUnanswered =
    "No latest release known for: %s (the package index did not answer for them, or holds no "
    "release as new as the installed one)";

constexpr const char* kPatternAlternatives[] = {
    "lumora",          "tavrel",  "webport", "modelport", "modeldiff", "kestrun.contrib",
    "lumora.flowmill", "quarlin", "vrex",    "morbane",   "scourel"};

// The UTF-8 bytes of a str; false (no error left set) for text that has none, such as
// lone surrogates from undecodable bytes.
bool utf8_view(const py::handle& text, std::string_view& out) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// The Name field of a metadata text: header lines run up to the first blank line.
py::object name_field(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (line.substr(0, 5) == "Name:") {
            std::string_view value = line.substr(5);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            if (!value.empty()) return py::str(value.data(), value.size());
            break;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return py::none();
}

// The name a distribution's metadata gives, else its project_name. Metadata that cannot be
// read leaves the project name, as it did before names were read from metadata.
py::object distribution_name(const py::handle& dist) {
    try {
        py::object file = dist.attr("PKG_INFO");
        if (truthy(dist.attr("has_metadata")(file))) {
            py::object text = dist.attr("get_metadata")(file);
            std::string_view bytes;
            if (utf8_view(text, bytes)) {
                py::object name = name_field(bytes);
                if (!name.is_none()) return name;
            }
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return dist.attr("project_name");
}

void init(const Env& env, py::object self, py::args args, py::kwargs kwargs) {
    env.super(self).attr("__init__")(*args, **kwargs);

    std::string pattern = "^(";
    pattern +=
        equal(self.attr("KESTRUN_DISTRO_NAME"), py::str("bravik")) ? "(kestrun|bravik)" : "kestrun";
    for (const char* alternative : kPatternAlternatives) (pattern += "|") += alternative;
    pattern += ")($|\\..+$)";
    self.attr("KESTRUN_PKGS_PATTERNS") = py::str(pattern);

    py::object add_argument = self.attr("parser").attr("add_argument");
    add_argument("--outdated", "dest"_a = "check_outdated", "action"_a = "store_true",
                 "default"_a = false, "help"_a = "Check PyPI for package upgrades");
    add_argument("--include", "default"_a = py::list(), "nargs"_a = "*",
                 "metavar"_a = py::make_tuple("", ""),
                 "help"_a = "Other packages to include & display");
}

void run(const Env& env, py::object self, py::object args) {
    py::object pkgs = self.attr("_get_installed_pkgs")();

    py::object version;
    bool missing = false;
    try {
        version = env.global("get_distribution")(self.attr("KESTRUN_DISTRO_NAME")).attr("version");
    } catch (py::error_already_set& error) {
        if (!error.matches(env.global("DistributionNotFound"))) throw;
        missing = true;
    }
    if (missing) raise_from_none(PyExc_Exception, kNotInstalled);

    if (checked_bool(
            PyObject_RichCompareBool(self.attr("verbosity").ptr(), py::int_(0).ptr(), Py_LT))) {
        py::print(version);
        return;
    }

    py::object logger = env.global("logger");
    logger.attr("info")("You are currently running Kestrun version: %s", version);
    py::object info = env.global("sys").attr("version_info");
    py::object arch = env.global("platform").attr("architecture")()[py::int_(0)];
    logger.attr("info")(py::str("Python: {major}.{minor}.{micro} [{arch}]")
                            .format("major"_a = info.attr("major"), "minor"_a = info.attr("minor"),
                                    "micro"_a = info.attr("micro"), "arch"_a = arch));

    py::object patterns = self.attr("KESTRUN_PKGS_PATTERNS");
    py::object filter = self.attr("_filter_for_pkg");
    self.attr("_check_kestrun_version_bracket")(filter(pkgs, patterns));

    py::object selected = filter(pkgs, patterns, *args.attr("include"));

    if (truthy(args.attr("check_outdated"))) {
        self.attr("_check_for_updates")(selected);
    } else {
        self.attr("_print_pkg_versions")(selected);
    }
}

void check_kestrun_version_bracket(const Env& env, py::object self, py::object pkgs) {
    py::object parse = env.global("Version");
    py::dict brackets;
    for (py::handle dist : list_copy(pkgs)) {
        py::object parsed = parse(dist.attr("version"));
        py::str key = py::str("{}.{}").format(parsed.attr("major"), parsed.attr("minor"));
        if (!contains(brackets, key)) brackets[key] = py::list();
        brackets[key].attr("append")(distribution_name(dist));
    }
    if (brackets.size() <= 1) return;

    env.global("logger").attr("critical")("Your environment has mismatched Kestrun versions!");
    self.attr("_print_pkg_versions")(pkgs, "level"_a = "critical");
    raise_error(PyExc_Exception, kMismatch);
}

py::list get_installed_pkgs(const Env& env, py::object) {
    py::object key = function(env, "distribution_name", &distribution_name,
                              "The name a distribution's metadata gives, else its project_name.");
    py::object sorted = py::module_::import("builtins").attr("sorted");
    return sorted(env.global("working_set"), "key"_a = key);
}

py::list filter_for_pkg(const Env& env, py::object, py::object pkgs, py::args patterns) {
    py::object match = env.global("re").attr("match");
    py::list result;
    for (py::handle dist : list_copy(pkgs)) {
        py::object name = distribution_name(dist);
        for (py::handle pattern : tuple_copy(patterns)) {
            if (!match(pattern, name).is_none()) {
                result.append(dist);
                break;
            }
        }
    }
    return result;
}

// The installer's output of one listing, or nothing in `into` when it failed: the target of
// the thread that runs the second listing.
void collect_listing(const Env& env, py::object command, py::list into) {
    try {
        into.append(env.global("utils").attr("cmd")(command, "incl_stderr"_a = false));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

struct Listings {
    py::object outdated;
    py::object uptodate;
};

// Both listings, side by side (each is a whole installer run that asks the index about every
// installed package), always with this environment's own installer: the next pip3 on PATH
// may belong to another environment. Either failing means the index told us nothing.
Listings installer_listings(const Env& env, const py::object& self) {
    py::object os = py::module_::import("os");
    py::object outdated_line = own_installer_line(os, py::none(), self.attr("CHECK_OUTDATED_CMD"));
    py::object uptodate_line = own_installer_line(os, py::none(), self.attr("CHECK_UPTODATE_CMD"));

    py::list uptodate;
    // Not a daemon: the interpreter waits for it at exit instead of stopping it in our frames.
    py::object thread =
        py::module_::import("threading")
            .attr("Thread")("target"_a = function(env, "collect_listing", &collect_listing),
                            "args"_a = py::make_tuple(uptodate_line, uptodate), "daemon"_a = false);
    thread.attr("start")();
    py::object outdated;
    bool failed = false;
    try {
        outdated =
            blocking_call_with(env.global("utils").attr("cmd"), py::make_tuple(outdated_line),
                               py::dict("incl_stderr"_a = false));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        failed = true;
    }
    blocking_call(thread.attr("join"));
    if (failed || uptodate.empty()) raise_from_none(PyExc_Exception, kNoIndex);
    return {outdated, uptodate[0]};
}

// pip lists only what the index told it: the packages with a newer release, and those at the
// newest one. An index that fails, cannot be reached or is ignored leaves a package out of
// both, and pip still exits 0.
void check_for_updates(const Env& env, py::object self, py::object pkgs) {
    py::object logger = env.global("logger");
    logger.attr("info")("\nChecking for outdated packages...");

    auto [outdated_output, uptodate_output] = installer_listings(env, self);
    py::object loads = env.global("json").attr("loads");
    py::dict latest;
    for (py::handle item : list_copy(loads(outdated_output))) {
        latest[item[py::str("name")]] = item;
    }
    py::set current;
    for (py::handle item : list_copy(loads(uptodate_output))) current.add(item[py::str("name")]);

    py::list rows;
    py::list outdated;
    py::list unanswered;
    for (py::handle dist : list_copy(pkgs)) {
        py::object name = distribution_name(dist);
        py::object version = dist.attr("version");
        py::list row = list_of(name, version);
        if (contains(latest, name)) {
            py::object newest = latest[name][py::str("latest_version")];
            if (!equal(version, newest)) outdated.append(name);
            row.append(newest);
        } else {
            if (!contains(current, name)) unanswered.append(name);
            row.append(py::str(""));
        }
        rows.append(row);
    }
    if (!rows.empty() && unanswered.size() == rows.size()) {
        raise_from_none(PyExc_Exception, kNoIndex);
    }

    py::object lines =
        env.global("utils").attr("format_table")(rows, text_list({"Package", "Version", "Latest"}));
    for (py::handle line : list_copy(lines)) logger.attr("info")(line);

    if (!unanswered.empty()) logger.attr("warning")(kUnanswered, joined(", ", unanswered));
    if (outdated.empty()) {
        if (unanswered.empty()) logger.attr("info")("All your packages are up to date!");
        return;
    }
    logger.attr("warning")("Note - you can upgrade outdated packages with:");
    const Py_ssize_t count = static_cast<Py_ssize_t>(outdated.size());
    for (Py_ssize_t start = 0; start < count; start += 3) {
        auto group = checked(PyList_GetSlice(outdated.ptr(), start, std::min(start + 3, count)));
        logger.attr("warning")("    pip install --upgrade %s", joined(" ", group));
    }
}

void print_pkg_versions(const Env& env, py::object, py::object pkgs, py::object level) {
    py::list rows;
    for (py::handle dist : list_copy(pkgs)) {
        rows.append(list_of(distribution_name(dist), dist.attr("version")));
    }
    py::object logging = env.global("logging");
    py::object lines =
        env.global("utils").attr("format_table")(rows, text_list({"Package", "Version"}));
    py::object logger = env.global("logger");
    for (py::handle line : list_copy(lines)) {
        py::object levelno = logging.attr("_nameToLevel")[level.attr("upper")()];
        logger.attr("log")(levelno, line);
    }
}

const char kVersionCheckSubCommandDoc[] =
    "\n    Simple command to return currently installed Kestrun version\n    ";

}  // namespace

KESTRUN_MODULE(check, m) {
    m.import("re").import("sys").import("json").import("logging").import("platform");
    m.from("packaging.version", {"Version"});
    m.from_quietly("pkg_resources", {"working_set", "get_distribution", "DistributionNotFound"});
    m.from("...base", {"Subcommand"}).from("...", {"utils"});
    m.logger();

    m.set("VersionCheckSubCommand",
          Class(m, "VersionCheckSubCommand", {m["Subcommand"]}, kVersionCheckSubCommandDoc)
              .set("name", "check")
              .set("help", "display currently installed Kestrun version")
              .set("description", kDescription)
              .set("KESTRUN_DISTRO_NAME", "kestrun")
              .set("CHECK_OUTDATED_CMD", "pip3 list --outdated --format=json")
              .set("CHECK_UPTODATE_CMD", "pip3 list --uptodate --format=json")
              .method("__init__", &init)
              .method("run", &run, "self"_a, "args"_a)
              .method("_check_kestrun_version_bracket", &check_kestrun_version_bracket, "self"_a,
                      "pkgs"_a)
              .method("_get_installed_pkgs", &get_installed_pkgs, "self"_a)
              .method("_filter_for_pkg", &filter_for_pkg, "self"_a, "pkgs"_a)
              .method("_check_for_updates", &check_for_updates, "self"_a, "pkgs"_a)
              .method("_print_pkg_versions", &print_pkg_versions, "self"_a, "pkgs"_a, py::kw_only(),
                      "level"_a = "info")
              .make());
}
