// kestrun.cli.commands.version.update: the `kestrun version update` command.
//
//   class VersionUpdateCommand(Subcommand):
//       name, help, description, KESTRUN_DISTRO_NAME, PIP_INSTALL_CMD, PIP_UNINSTALL_CMD,
//       ASK_CONFIRMATION, KESTRUN_PACKAGES, OPTIONAL_PACKAGES, EXTERNAL_PACKAGES,
//       LOOKOUT_VERSIONS, PROXIES
//       __init__(self, *args, **kwargs)           adds version, --yes, --pre
//       _is_kestrun_package(self, pkg)
//       _execute_cmd(self, cmd, venv, env=None)
//       _print_pkg_versions(self, pkgs)
//       run(self, args, proxy=None, extra_requirements=None)
//
// Class attributes are read through the instance, so a derived command can replace them;
// module names (sys, json, os, utils, Version, logger, the constants) are read at call time.
#include "native/module.hpp"
#include "native/shell.hpp"

using namespace kestrun::native;

namespace {

constexpr const char* kDescription =
    "\n    Upgrade or downgrade this Kestrun installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    ";

[[noreturn]] void raise(PyObject* type, const py::object& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::object concat(const py::handle& a, const py::handle& b) {
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

py::list dict_items(const py::handle& mapping) {
    return checked<py::list>(PyMapping_Items(mapping.ptr()));
}

void init(const Env& env, const py::object& self, py::args args, py::kwargs kwargs) {
    env.super(self).attr("__init__")(*args, **kwargs);
    self.attr("REQUIRED_PACKAGES") = self.attr("KESTRUN_PACKAGES");
    py::object add_argument = self.attr("parser").attr("add_argument");
    add_argument("version", "help"_a = "version of Kestrun to update to\n(default: latest)",
                 "nargs"_a = "?", "default"_a = "latest", "metavar"_a = "[VERSION]");
    add_argument("--yes", "dest"_a = "yes", "default"_a = false, "action"_a = "store_true",
                 "help"_a = "Do not prompt for yes/no confirmation");
    add_argument("--pre", "dest"_a = "pre", "default"_a = false, "action"_a = "store_true",
                 "help"_a = "Install pre-release and development versions");
}

py::object is_kestrun_package(const py::object& self, const py::object& pkg) {
    auto names = [&self] {
        return concat(concat(self.attr("REQUIRED_PACKAGES"), self.attr("OPTIONAL_PACKAGES")),
                      self.attr("EXTERNAL_PACKAGES"));
    };
    if (contains(names(), pkg)) return py::bool_(true);
    bool prefixed = false;
    for (const py::handle entry : list_copy(names())) {
        if (truthy(pkg.attr("startswith")(concat(entry, py::str("."))))) prefixed = true;
    }
    return prefixed ? py::object(py::bool_(true)) : py::object(py::none());
}

// The installer line must not chain or expand anything in the shell that runs it.
void refuse_illegal_characters(const Env& env, const py::object& cmd) {
    for (const py::handle character : list_copy(env.global("ILLEGAL_CMD_CHARACTERS"))) {
        if (contains(cmd, character)) {
            raise(PyExc_ValueError,
                  py::str("Illegal character \"{}\" in command \"{}\"").format(character, cmd));
        }
    }
}

py::object execute_cmd(const Env& env, const py::object&, py::object cmd, const py::object& venv,
                       const py::object& child_env) {
    refuse_illegal_characters(env, cmd);
    if (truthy(venv)) cmd = venv_wrapped(env.global("os"), venv, cmd);
    return env.global("utils").attr("cmd")(cmd, "env"_a = child_env);
}

void print_pkg_versions(const Env& env, const py::object&, const py::object& pkgs) {
    py::list rows;
    py::list keys = checked<py::list>(PyMapping_Keys(pkgs.ptr()));
    keys.attr("sort")();
    for (const py::handle key : keys) rows.append(list_of(key, pkgs[key]["version"]));
    py::object logger = env.global("logger");
    py::object lines =
        env.global("utils").attr("format_table")(rows, text_list({"Package", "Version"}));
    for (const py::handle line : py::iter(lines)) logger.attr("info")(line);
}

// ---- run ---------------------------------------------------------------------------------

bool is_latest(const py::handle& version) { return equal(version, py::str("latest")); }

// Settles args.version: "latest", or a Version cut to major.minor when it names a patch,
// pre-, development or post-release.
py::object target_version(const Env& env, const py::object& args) {
    if (!truthy(args.attr("version"))) args.attr("version") = py::str("latest");
    if (is_latest(args.attr("version"))) return args.attr("version");
    py::object version_class = env.global("Version");
    py::object version = version_class(args.attr("version"));
    args.attr("version") = version;
    if (truthy(version.attr("micro")) || truthy(version.attr("pre")) ||
        truthy(version.attr("dev")) || truthy(version.attr("post"))) {
        version =
            version_class(py::str("{}.{}").format(version.attr("major"), version.attr("minor")));
        args.attr("version") = version;
        env.global("logger").attr("warning")(
            py::str("You provided a version that may not be available for all packages.\n"
                    "Version {} will be used instead\n")
                .format(version));
    }
    return version;
}

py::dict installed_packages(const Env& env, const py::object& self, const py::object& venv,
                            const py::object& child_env) {
    py::object listing =
        self.attr("_execute_cmd")("cmd"_a = "pip3 list --disable-pip-version-check --format json",
                                  "venv"_a = venv, "env"_a = child_env);
    py::dict all_pkgs;
    for (const py::handle pkg : list_copy(env.global("json").attr("loads")(listing))) {
        all_pkgs[pkg["name"]] = pkg;
    }
    py::dict installed;
    for (const py::handle item : dict_items(all_pkgs)) {
        auto [name, pkg] = unpack<2>(item);
        if (truthy(self.attr("_is_kestrun_package")(name))) installed[name] = pkg;
    }
    return installed;
}

void warn_of_mixture(const Env& env, const py::dict& installed) {
    bool internal = false, external = false;
    for (const py::handle name : list_copy(installed)) {
        if (truthy(name.attr("startswith")("bravik"))) internal = true;
        if (truthy(name.attr("startswith")("kestrun")) && !equal(name, py::str("kestrun.contrib")))
            external = true;
    }
    if (internal && external) {
        py::object logger = env.global("logger");
        logger.attr("warning")("Inconsistencies detected in this environment!");
        logger.attr("warning")(
            "Both bravik (internal) and kestrun (external) packages are present. ");
    }
}

py::list packages_to_look_up(const py::object& self, const py::dict& installed,
                             const py::object& venv) {
    py::list packages = list_copy(self.attr("REQUIRED_PACKAGES"));
    bool every_optional = truthy(venv);
    for (const py::handle name : list_copy(self.attr("OPTIONAL_PACKAGES"))) {
        if (every_optional || contains(installed, name)) packages.append(name);
    }
    return packages;
}

[[noreturn]] void exit_with(const Env& env, int status) {
    env.global("sys").attr("exit")(status);
    // A replaced sys.exit that returns still ends the run as the real one would.
    raise(PyExc_SystemExit, py::int_(status));
}

void refuse_missing_version(const Env& env, const py::object& self, const py::object& version,
                            const py::object& pre, const py::object& venv) {
    py::object distro = self.attr("KESTRUN_DISTRO_NAME");
    py::list one_name;
    one_name.append(distro);
    py::object versions =
        self.attr("LOOKOUT_VERSIONS")
            .attr("get_all_available_versions")(one_name, "pre"_a = pre, "venv"_a = venv);
    py::object listed = versions.attr("get")(distro);
    py::object shown = truthy(listed) ? py::object(py::str(", ").attr("join")(listed))
                                      : py::object(py::str("(none)"));
    env.global("logger").attr("critical")(
        py::str("Provided version does not exist or is not available: {}\nAvailable versions: {}")
            .format(version, shown));
    exit_with(env, 1);
}

bool all_none(const py::object& mapping) {
    for (const py::handle item : dict_items(mapping)) {
        if (!unpack<2>(item)[1].is_none()) return false;
    }
    return true;
}

// name -> {"version": shown} for every looked-up package that has a version text.
py::dict available_packages(const py::object& looked_up, const char* shown_format) {
    py::dict available;
    for (const py::handle item : dict_items(looked_up)) {
        auto [name, version] = unpack<2>(item);
        if (!truthy(version)) continue;
        py::dict entry;
        entry["version"] = py::str(shown_format).format(version);
        available[name] = entry;
    }
    return available;
}

py::str pin(const py::handle& name, const py::handle& version) {
    return py::str("{}=={}").format(name, version);
}

py::list install_items(const Env& env, const py::object& self, const py::object& target,
                       const py::object& looked_up, const py::object& extra_requirements) {
    py::list items;
    bool legacy = py::isinstance(target, env.global("Version")) &&
                  checked_bool(PyObject_RichCompareBool(
                      target.ptr(), env.global("LUMORA_VERSION_BRACKET_BUG").ptr(), Py_LT));
    if (legacy) {
        py::list names;
        names.append(self.attr("KESTRUN_DISTRO_NAME"));
        for (const py::handle name : list_copy(env.global("OLD_LUMORA_PACKAGES")))
            names.append(name);
        for (const py::handle name : names) {
            if (!contains(looked_up, name)) {
                items.append(pin(name, target));
            } else if (py::object version = looked_up[name]; truthy(version)) {
                items.append(pin(name, version));
            }
        }
        items.append(py::str("tavrel=={}").format(target));
    } else {
        for (const py::handle item : dict_items(looked_up)) {
            auto [name, version] = unpack<2>(item);
            if (truthy(version)) items.append(pin(name, version));
        }
    }
    if (truthy(extra_requirements)) {
        for (const py::handle extra : list_copy(extra_requirements)) items.append(text_of(extra));
    }
    return items;
}

// 'text' with every ' written as '"'"', one literal word for the shell.
py::str single_quoted(const py::handle& item) {
    py::object text = py::str(item).attr("replace")("'", "'\"'\"'");
    return py::str("'{}'").format(text);
}

py::object install_line(const py::object& self, const py::list& items) {
    py::list quoted;
    for (const py::handle item : items) quoted.append(single_quoted(item));
    return concat(self.attr("PIP_INSTALL_CMD"), py::str(" ").attr("join")(quoted));
}

// After a failed install: the removed packages again, at the versions they had.
void reinstall_removed(const Env& env, const py::object& self, const py::dict& installed,
                       const py::object& venv) {
    py::object logger = env.global("logger");
    logger.attr("error")(
        "Installing the new packages failed; reinstalling the removed packages at their "
        "previous versions...");
    py::list pins;
    for (const py::handle item : dict_items(installed)) {
        auto [name, pkg] = unpack<2>(item);
        pins.append(pin(name, pkg["version"]));
    }
    py::object line = install_line(self, pins);
    try {
        self.attr("_execute_cmd")(line, venv);
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_Exception)) throw;
        py::str where = truthy(venv) ? py::str(" (inside the virtual environment {})").format(venv)
                                     : py::str("");
        py::object error = py::handle(PyExc_Exception)(
            py::str("The install failed, and so did the reinstall of the removed packages. "
                    "Missing now: {}. Restore them with: {}{}")
                .format(py::str(", ").attr("join")(pins), line, where));
        PyException_SetCause(error.ptr(), failure.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_Exception, error.ptr());
        throw py::error_already_set();
    }
    logger.attr("warning")("The removed packages are back at their previous versions.");
}

void run(const Env& env, const py::object& self, const py::object& args, const py::object& proxy,
         const py::object& extra_requirements) {
    py::object logger = env.global("logger");
    py::object target = target_version(env, args);
    py::object venv = py::getattr(args, "location", py::none());
    py::dict child_env = checked<py::dict>(PyDict_New());
    child_env.attr("update")(env.global("os").attr("environ"));
    if (truthy(proxy)) child_env.attr("update")(self.attr("PROXIES"));

    if (!truthy(venv)) logger.attr("info")("Checking your current environment...");
    py::dict installed = installed_packages(env, self, venv, child_env);
    bool any_installed = installed.size() > 0;
    warn_of_mixture(env, installed);
    if (any_installed) {
        logger.attr("info")("\n\nThe following packages will be removed:");
        self.attr("_print_pkg_versions")(installed);
    }

    py::list packages = packages_to_look_up(self, installed, venv);
    logger.attr("info")("\nFetching package list... (it may take some time)");
    py::object lookout = self.attr("LOOKOUT_VERSIONS");
    py::object pre = args.attr("pre");
    py::object looked_up;
    py::dict available;
    if (!is_latest(target)) {
        looked_up = lookout.attr("get_latest_version")(packages, "version"_a = target,
                                                       "pre"_a = pre, "venv"_a = venv);
        if (all_none(looked_up)) refuse_missing_version(env, self, target, pre, venv);
        available = available_packages(looked_up, "{}");
    } else {
        looked_up = lookout.attr("get_latest_version")(packages, "pre"_a = pre, "venv"_a = venv);
        available = available_packages(looked_up, "latest ({})");
    }
    // Nothing to install (an index out of reach gives that): stop before removing anything.
    if (available.size() == 0) {
        logger.attr("critical")(
            "The package index gave no versions for the packages to install; nothing was "
            "changed");
        exit_with(env, 1);
    }
    if (any_installed) {
        logger.attr("info")("\n... and updated with:");
        self.attr("_print_pkg_versions")(available);
    }

    // Checked before the question and the uninstall: a refused line changes nothing.
    py::object install =
        install_line(self, install_items(env, self, target, looked_up, extra_requirements));
    refuse_illegal_characters(env, install);

    if (truthy(self.attr("ASK_CONFIRMATION")) && !truthy(args.attr("yes"))) {
        if (!truthy(env.global("utils").attr("yes_or_no")("Are you sure you want to continue",
                                                          "default"_a = "no"))) {
            logger.attr("critical")("\nBye.");
            exit_with(env, 0);
        }
    }

    if (any_installed) {
        logger.attr("warning")("Uninstalling existing packages...");
        py::list names;
        for (const py::handle name : list_copy(installed)) names.append(shell_quote(name));
        self.attr("_execute_cmd")(
            concat(self.attr("PIP_UNINSTALL_CMD"), py::str(" ").attr("join")(names)), venv);
        logger.attr("warning")("Installing new packages...");
    }
    try {
        self.attr("_execute_cmd")(install, venv);
    } catch (py::error_already_set& failure) {
        if (any_installed && failure.matches(PyExc_Exception))
            reinstall_removed(env, self, installed, venv);
        throw;
    }
    if (any_installed) logger.attr("info")("\nDone! Enjoy!");
}

}  // namespace

KESTRUN_MODULE(update, m) {
    m.import("sys").import("json").import("os").import("logging");
    m.from("packaging.version", {"Version"});
    m.from("kestrun.cli", {"utils"});
    m.from("kestrun.cli.base", {"Subcommand"});
    m.from("kestrun.cli.commands.version.lookout", {"LookoutVersions"});
    m.from("kestrun.catalog",
           {"get_required_packages", "get_lumora_legacy_packages", "get_optional_packages"});
    m.logger();
    m.set("LUMORA_VERSION_BRACKET_BUG", m["Version"]("19.7"));
    m.set("OLD_LUMORA_PACKAGES", m["get_lumora_legacy_packages"]());
    m.set("ILLEGAL_CMD_CHARACTERS", "&;$");

    kestrun::native::Class command(m, "VersionUpdateCommand", {m["Subcommand"]});
    command.set("name", "update")
        .set("help", "update current Kestrun installation to another version")
        .set("description", kDescription)
        .set("KESTRUN_DISTRO_NAME", "kestrun")
        .set("PIP_INSTALL_CMD", "pip3 install --disable-pip-version-check ")
        .set("PIP_UNINSTALL_CMD", "pip3 uninstall --yes ")
        .set("ASK_CONFIRMATION", true)
        .set("KESTRUN_PACKAGES", m["get_required_packages"]())
        .set("OPTIONAL_PACKAGES", m["get_optional_packages"]())
        .set("EXTERNAL_PACKAGES", text_list({"kestrun"}))
        .set("LOOKOUT_VERSIONS", m["LookoutVersions"])
        .set("PROXIES", py::dict())
        .method("__init__", &init)
        .method("_is_kestrun_package", &is_kestrun_package, "self"_a, "pkg"_a)
        .method("_execute_cmd", &execute_cmd, "self"_a, "cmd"_a, "venv"_a, "env"_a = py::none())
        .method("_print_pkg_versions", &print_pkg_versions, "self"_a, "pkgs"_a)
        .method("run", &run, "self"_a, "args"_a, "proxy"_a = py::none(),
                "extra_requirements"_a = py::none());
    m.set("VersionUpdateCommand", command.make());
}
