// kestrun.cli.commands.version.update: the `kestrun version update` command.
//
//   class VersionUpdateCommand(Subcommand):
//       name, help, description, KESTRUN_DISTRO_NAME, PIP_INSTALL_CMD, PIP_UNINSTALL_CMD,
//       ASK_CONFIRMATION, KESTRUN_PACKAGES, OPTIONAL_PACKAGES, EXTERNAL_PACKAGES,
//       LOOKOUT_VERSIONS, PROXIES
//       __init__(self, *args, **kwargs)           adds version, --yes, --pre
//       _is_kestrun_package(self, pkg)
//       _execute_cmd(self, cmd, venv, env=None)   the environment's own installer
//       _print_pkg_versions(self, pkgs, *, level="info")
//       run(self, args, proxy=None, extra_requirements=None)
//
// Class attributes are read through the instance, so a derived command can replace them;
// module names (sys, json, os, utils, Version, logger, the constants) are read at call time.
//
// A run leaves every installed toolkit package at its old or its new version, or names it
// before the question as removed and not replaced:
//   update/plan.cpp    the target, the lock, the listing, the lookups, the install items and
//                      the files to replace; every refusal happens there, before the question.
//   update/change.cpp  one install of the pins replaces the installed versions in place (the
//                      installer fetches everything first, and puts a package back when its
//                      own install fails), a forced reinstall of the packages already at the
//                      target, then the removal of those that get no replacement; SIGINT and
//                      SIGTERM wait for the running step; after a failed or interrupted step
//                      the environment is listed afresh and what is missing put back or named.
#include "native/module.hpp"
#include "native/shell.hpp"
#include "update/change.hpp"
#include "update/plan.hpp"

using namespace kestrun::native;

namespace {

const char kDescription[] =
    "\n    Upgrade or downgrade this Kestrun installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    ";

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
        return kestrun::update::concat(
            kestrun::update::concat(self.attr("REQUIRED_PACKAGES"), self.attr("OPTIONAL_PACKAGES")),
            self.attr("EXTERNAL_PACKAGES"));
    };
    if (contains(names(), pkg)) return py::bool_(true);
    bool prefixed = false;
    for (const py::handle entry : list_copy(names())) {
        py::object dotted = kestrun::update::concat(entry, py::str("."));
        if (truthy(pkg.attr("startswith")(dotted))) prefixed = true;
    }
    return prefixed ? py::object(py::bool_(true)) : py::object(py::none());
}

// The environment's own installer runs, by absolute path: on PATH, `pip3` may belong to
// another environment and change that one.
py::object execute_cmd(const Env& env, const py::object&, py::object cmd, const py::object& venv,
                       const py::object& child_env) {
    kestrun::update::refuse_illegal_characters(env, cmd);
    py::object os = env.global("os");
    cmd = own_installer_line(os, venv, cmd);
    if (truthy(venv)) cmd = venv_wrapped(os, venv, cmd);
    return env.global("utils").attr("cmd")(cmd, "env"_a = child_env);
}

void print_pkg_versions(const Env& env, const py::object&, const py::object& pkgs,
                        const py::object& level) {
    py::list keys = keys_of(pkgs);
    keys.attr("sort")();
    py::list rows;
    for (const py::handle key : keys) rows.append(list_of(key, pkgs[key]["version"]));
    py::object log = env.global("logger").attr(level);
    py::object lines =
        env.global("utils").attr("format_table")(rows, text_list({"Package", "Version"}));
    for (const py::handle line : list_copy(lines)) log(line);
}

void run(const Env& env, const py::object& self, const py::object& args, const py::object& proxy,
         const py::object& extra_requirements) {
    py::object target = kestrun::update::target_version(env, args);
    py::object venv = getattr_or(args, "location", py::none());
    kestrun::update::refuse_options(extra_requirements);
    kestrun::update::UpdateLock lock(env, venv);
    py::dict child_env = checked<py::dict>(PyDict_New());
    child_env.attr("update")(env.global("os").attr("environ"));
    if (truthy(proxy)) child_env.attr("update")(self.attr("PROXIES"));

    kestrun::update::Plan plan =
        kestrun::update::make_plan(env, self, args, target, venv, child_env, extra_requirements);
    py::object logger = env.global("logger");
    if (truthy(self.attr("ASK_CONFIRMATION")) && !truthy(args.attr("yes"))) {
        if (!truthy(env.global("utils").attr("yes_or_no")("Are you sure you want to continue",
                                                          "default"_a = "no"))) {
            logger.attr("critical")("\nBye.");
            kestrun::update::exit_with(env, 0);
        }
    }
    kestrun::update::change_environment(env, self, venv, child_env, plan);
    if (plan.installed.size() > 0) logger.attr("info")("\nDone! Enjoy!");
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

    Class command(m, "VersionUpdateCommand", {m["Subcommand"]});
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
        .method("_print_pkg_versions", &print_pkg_versions, "self"_a, "pkgs"_a, py::kw_only(),
                "level"_a = "info")
        .method("run", &run, "self"_a, "args"_a, "proxy"_a = py::none(),
                "extra_requirements"_a = py::none());
    m.set("VersionUpdateCommand", command.make());
}
