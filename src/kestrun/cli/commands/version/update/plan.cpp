/*
 * Turns a requested version into a complete plan for replacing the toolkit packages of a Python
 * environment, and raises or exits when the change could not go through. make_plan drives it: it
 * lists what is installed, asks the lookout object for versions, turns the answers into pins, then
 * sorts the installed packages by those pins. From this it builds the shell lines of the steps,
 * checks them for illegal characters and checks that the files on disk can be replaced. The Plan
 * is filled field by field, and later stages read what earlier ones stored, so the order of calls
 * matters. Most texts and tables stay Python objects, because the command instance and the
 * module's globals supply the settings and the logger.
 */
#include "plan.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "native/shell.hpp"

namespace kestrun::update {

using namespace kestrun::native;

namespace {

// The trailing space lets the quoted names follow directly; -f adds the "Files:" section that
// parse_show_files reads.
constexpr const char* kShowFiles = "pip3 show --disable-pip-version-check -f ";
// The file stays behind after a run. What marks a running update is the lock held on it, not its
// existence.
constexpr const char* kLockFile = ".kestrun-update.lock";

// The target is either the text "latest" or a Version object, so this test picks between the two
// kinds throughout the plan.
bool is_latest(const py::handle& version) { return equal(version, py::str("latest")); }

py::str pin(const py::handle& name, const py::handle& version) {
    return py::str("{}=={}").format(name, version);
}

// 'text' with every ' written as '"'"', one literal word for the shell.
py::str single_quoted(const py::handle& item) {
    // Closes the quoted word, adds the quote inside double quotes and opens the word again: it's
    // becomes 'it'"'"'s'.
    py::object text = py::str(item).attr("replace")("'", "'\"'\"'");
    return py::str("'{}'").format(text);
}

void warn_of_mixture(const Env& env, const py::dict& installed) {
    bool internal = false, external = false;
    for (const py::handle name : keys_of(installed)) {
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

// Required packages come first. With a venv given, every optional package is added too; without
// one, an optional package is added if it is already installed, so an update does not bring in new
// ones.
py::list packages_to_look_up(const py::object& self, const py::dict& installed,
                             const py::object& venv) {
    py::list packages = list_copy(self.attr("REQUIRED_PACKAGES"));
    bool every_optional = truthy(venv);
    for (const py::handle name : list_copy(self.attr("OPTIONAL_PACKAGES"))) {
        if (every_optional || contains(installed, name)) packages.append(name);
    }
    return packages;
}

// For "latest" the version argument is left out altogether, so the word itself is not passed on as
// if it were a version.
py::object look_up(const py::object& self, const py::object& target, const py::list& packages,
                   const py::object& pre, const py::object& venv) {
    py::object lookout = self.attr("LOOKOUT_VERSIONS");
    if (is_latest(target)) {
        return lookout.attr("get_latest_version")(packages, "pre"_a = pre, "venv"_a = venv);
    }
    return lookout.attr("get_latest_version")(packages, "version"_a = target, "pre"_a = pre,
                                              "venv"_a = venv);
}

// A query that failed leaves no entry: without a version for an installed package, the run
// could only remove it.
void refuse_failed_lookups(const py::dict& installed, const py::list& packages,
                           const py::object& looked_up) {
    py::list failed;
    for (const py::handle name : keys_of(installed)) {
        // An installed package that was not asked about is no failure and passes. So does a name
        // whose entry is None: the query was answered, there is just no version for it.
        if (contains(packages, name) && !contains(looked_up, name)) failed.append(name);
    }
    if (failed.size() == 0) return;
    raise_error(PyExc_Exception,
                py::str("The package index could not be asked about {} (the query failed); "
                        "nothing was changed")
                    .format(joined(", ", failed)));
}

// An empty mapping counts as all None, so an explicit target with no lookup results at all is also
// reported as a missing version.
bool all_none(const py::object& mapping) {
    for (const py::handle item : items_of(mapping)) {
        if (!unpack<2>(item)[1].is_none()) return false;
    }
    return true;
}

// Does not return: it logs the versions known for the main distribution and ends the run with
// status 1. An absent or empty list is shown as "(none)".
void refuse_missing_version(const Env& env, const py::object& self, const py::object& version,
                            const py::object& pre, const py::object& venv) {
    py::object distro = self.attr("KESTRUN_DISTRO_NAME");
    py::object versions =
        self.attr("LOOKOUT_VERSIONS")
            .attr("get_all_available_versions")(list_of(distro), "pre"_a = pre, "venv"_a = venv);
    py::object listed = versions.attr("get")(distro);
    py::object shown =
        truthy(listed) ? py::object(joined(", ", listed)) : py::object(py::str("(none)"));
    env.global("logger").attr("critical")(
        py::str("Provided version does not exist or is not available: {}\nAvailable versions: {}")
            .format(version, shown));
    exit_with(env, 1);
}

// (name, version) of each package to install, in the order of the install line.
py::list install_pins(const Env& env, const py::object& self, const py::object& target,
                      const py::object& looked_up) {
    py::list pins;
    // The isinstance test comes first, so that the text "latest" is not compared with a Version.
    // The old package layout applies strictly below the bracket version; that version itself takes
    // the normal path.
    bool legacy = py::isinstance(target, env.global("Version")) &&
                  checked_bool(PyObject_RichCompareBool(
                      target.ptr(), env.global("LUMORA_VERSION_BRACKET_BUG").ptr(), Py_LT));
    if (!legacy) {
        for (const py::handle item : items_of(looked_up)) {
            auto [name, version] = unpack<2>(item);
            // A name looked up without a version gets no pin. If it is installed and no extra
            // requirement names it, it ends up in plan.unreplaced.
            if (truthy(version)) pins.append(py::make_tuple(name, version));
        }
        return pins;
    }
    // The old layout has a fixed list of names. One that was not looked up is pinned at the target
    // itself, one with a found version at that version, and one looked up in vain is left out.
    py::list names = list_of(self.attr("KESTRUN_DISTRO_NAME"));
    for (const py::handle name : list_copy(env.global("OLD_LUMORA_PACKAGES"))) names.append(name);
    for (const py::handle name : names) {
        if (!contains(looked_up, name)) {
            pins.append(py::make_tuple(name, text_of(target)));
        } else if (py::object version = looked_up[name]; truthy(version)) {
            pins.append(py::make_tuple(name, version));
        }
    }
    // Added unconditionally, so the pins of an old target are not empty even when the lookups gave
    // nothing.
    pins.append(py::make_tuple("tavrel", text_of(target)));
    return pins;
}

// The name an extra requirement installs, when it reads as one ("pkg>=1"; not a path).
py::object requirement_name(const py::handle& extra) {
    try {
        // For example "My_Pkg>=1" gives "my-pkg", which can be compared with the canonical names
        // of the pins.
        return canonical(py::module_::import("packaging.requirements")
                             .attr("Requirement")(text_of(extra))
                             .attr("name"));
    } catch (py::error_already_set& unreadable) {
        // Just ordinary exceptions mean "not readable as a requirement". KeyboardInterrupt and
        // SystemExit are not derived from Exception and go on to the caller.
        if (!unreadable.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Same version, as the installer compares them (21.1 is 21.1.0); texts that are no version
// compare as texts.
bool same_version(const Env& env, const py::handle& a, const py::handle& b) {
    try {
        py::object version = env.global("Version");
        // Both texts must parse for this comparison; if either fails, the handler compares the two
        // as plain text.
        return equal(version(a), version(b));
    } catch (py::error_already_set& unreadable) {
        if (!unreadable.matches(PyExc_Exception)) throw;
        return equal(text_of(a), text_of(b));
    }
}

// Which installed packages are already at their target, and which get no install item.
void sort_out_installed(const Env& env, Plan& plan, const py::object& extra_requirements) {
    // replaced holds the canonical name of whatever the install line brings, pins and readable
    // extras alike; pinned holds those with an exact version. Names are made canonical on both
    // sides because the listing may spell Foo_Bar what a pin calls foo-bar.
    py::set replaced;
    py::dict pinned;
    for (const py::handle item : list_copy(plan.pins)) {
        auto [name, version] = unpack<2>(item);
        replaced.add(canonical(name));
        pinned[canonical(name)] = version;
    }
    if (truthy(extra_requirements)) {
        for (const py::handle extra : list_copy(extra_requirements)) {
            if (py::object name = requirement_name(extra); !name.is_none()) replaced.add(name);
        }
    }
    for (const py::handle item : items_of(plan.installed)) {
        auto [name, pkg] = unpack<2>(item);
        py::object key = canonical(name);
        if (!contains(replaced, key)) {
            // Three outcomes: no install item puts the name in unreplaced, a pin equal to the
            // installed version puts it in at_target, and the rest are in neither list. A package
            // named just by an extra requirement is in that last group, since no exact version is
            // known to compare.
            plan.unreplaced.append(name);
        } else if (contains(pinned, key) && same_version(env, pkg["version"], pinned[key])) {
            plan.at_target.append(pin(name, pinned[key]));
        }
    }
}

// name -> {"version": shown} for the second table: what the install line holds.
py::dict shown_pins(const py::list& pins, const py::object& target) {
    // With target "latest" a pin at 2.3 is shown as "latest (2.3)", otherwise as "2.3". The
    // entries have the "version" key of the listing objects, so print_table can hand either kind
    // to the same method.
    py::str shown_format = is_latest(target) ? py::str("latest ({})") : py::str("{}");
    py::dict shown;
    for (const py::handle item : list_copy(pins)) {
        auto [name, version] = unpack<2>(item);
        py::dict entry;
        entry["version"] = shown_format.format(version);
        shown[name] = entry;
    }
    return shown;
}

// Steps are stored as install, forced reinstall, removal. With removal last, a failing install
// comes before any uninstall line has run. The last two steps exist only when their lists are
// non-empty.
std::vector<Step> change_steps(const py::object& self, const Plan& plan, const py::list& items) {
    bool any_installed = plan.installed.size() > 0;
    std::vector<Step> steps;
    steps.push_back({installer_line(self.attr("PIP_INSTALL_CMD"), items),
                     any_installed ? "Installing new packages..." : nullptr});
    if (plan.at_target.size() > 0) {
        // A plain install leaves a package that already satisfies its pin untouched, so these get
        // a second line that rewrites them; --no-deps keeps that line to the packages named.
        steps.push_back({installer_line(concat(self.attr("PIP_INSTALL_CMD"), py::str(kReinstall)),
                                        plan.at_target),
                         nullptr});
    }
    if (plan.unreplaced.size() > 0) {
        py::list names;
        for (const py::handle name : list_copy(plan.unreplaced)) names.append(shell_quote(name));
        steps.push_back({concat(self.attr("PIP_UNINSTALL_CMD"), joined(" ", names)),
                         "Uninstalling existing packages..."});
    }
    return steps;
}

// Reads the output line by line: "Name: " opens a record, later lines fill the newest one, and
// "---" ends its file list. For "Name: a", "Location: /x", "Files:", "  a/b.py" the result is one
// record a at /x with the file a/b.py.
std::vector<InstalledFiles> parse_show_files(const std::string& output) {
    std::vector<InstalledFiles> records;
    bool in_files = false;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // A last line without a newline still counts; start then passes the size and the loop
        // ends.
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto field = [&line](const char* key) { return line.rfind(key, 0) == 0; };
        if (field("Name: ")) {
            // The offsets of substr are the key lengths: 6 for "Name: ", 9 for "Version: ", 10 for
            // "Location: ". A record counts as having its RECORD until a line says otherwise.
            records.push_back({line.substr(6), "", "", true, {}});
            // Without this reset, indented lines in the next package's metadata could be taken for
            // files.
            in_files = false;
        } else if (records.empty() || line == "---") {
            // Lines before the first name are dropped here, which also guarantees that
            // records.back() below has an element.
            in_files = false;
        } else if (field("Version: ")) {
            records.back().version = line.substr(9);
        } else if (field("Location: ")) {
            records.back().location = line.substr(10);
        } else if (line == "Files:") {
            in_files = true;
        } else if (in_files && field("  ")) {
            records.back().files.push_back(line.substr(2));
        } else if (in_files && field("Cannot locate RECORD")) {
            records.back().has_record = false;
        }
    }
    return records;
}

// The installer replaces a package by moving its files away: a folder it cannot change, or
// a package without RECORD, would stop it half-way through that package.
void refuse_unchangeable(const Env& env, const py::object& self, const py::object& venv,
                         const std::vector<InstalledFiles>& records) {
    // Both lists are filled over all records before anything is raised, so a message names every
    // package concerned. A lost RECORD is reported ahead of folders that are not writable.
    py::list problems, lost;
    for (const InstalledFiles& record : records) {
        if (!record.has_record) {
            lost.append(py::make_tuple(record.name, record.version));
            continue;
        }
        std::vector<std::filesystem::path> folders;
        for (const std::string& file : record.files) {
            // Listed files may climb out of the location: /env/lib/python3/site-packages with
            // ../../../bin/x normalizes to /env/bin/x, so the folder checked is /env/bin.
            std::filesystem::path folder =
                (std::filesystem::path(record.location) / file).lexically_normal().parent_path();
            // Packages keep many files in one folder; each folder is checked, and reported, once
            // per package.
            if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
            folders.push_back(folder);
            std::error_code missing;
            // A folder that is gone has nothing to move away. The error_code overload keeps a
            // failed query from throwing.
            if (!std::filesystem::exists(folder, missing)) continue;
            // Moving a file out of a folder takes write and search permission on the folder, not
            // on the file.
            if (access(folder.c_str(), W_OK | X_OK) != 0) {
                problems.append(py::str("{} ({})").format(record.name, folder.string()));
            }
        }
    }
    if (lost.size() > 0) {
        raise_error(
            PyExc_Exception,
            py::str("The installer cannot replace {}: the RECORD of its files is lost; "
                    "nothing was changed. Reinstall it first: {}")
                .format(joined(", ", pin_texts(lost)), restore_hint(env, self, venv, lost)));
    }
    if (problems.size() > 0) {
        raise_error(PyExc_Exception,
                    py::str("The installer cannot change the files of {}: the folder is not "
                            "writable; nothing was changed")
                        .format(joined(", ", problems)));
    }
}

// The tables precede the question also under -q: then they are logged as warnings.
py::str table_level(const Env& env, const py::object& self, const py::object& args) {
    // With a question to come and INFO disabled the level is "warning", so the user sees what is
    // being confirmed. With args.yes set it stays "info", and a quiet run stays quiet.
    bool asks = truthy(self.attr("ASK_CONFIRMATION")) && !truthy(args.attr("yes"));
    py::object info = env.global("logging").attr("INFO");
    bool shown = truthy(env.global("logger").attr("isEnabledFor")(info));
    return py::str(asks && !shown ? "warning" : "info");
}

}  // namespace

// The installer line must not chain or expand anything in the shell that runs it.
void refuse_illegal_characters(const Env& env, const py::object& cmd) {
    for (const py::handle character : list_copy(env.global("ILLEGAL_CMD_CHARACTERS"))) {
        // The whole line is searched, quoted words included, so single quotes do not make a listed
        // character acceptable.
        if (contains(cmd, character)) {
            raise_error(
                PyExc_ValueError,
                py::str("Illegal character \"{}\" in command \"{}\"").format(character, cmd));
        }
    }
}

// sys.exit raises SystemExit, which passes through C++ as an exception. Destructors on the way
// run, so an UpdateLock held by a caller is released.
[[noreturn]] void exit_with(const Env& env, int status) {
    env.global("sys").attr("exit")(status);
    // A replaced sys.exit that returns still ends the run as the real one would.
    raise_error(PyExc_SystemExit, py::int_(status));
}

// Python's +, with nothing put between the parts: a command prefix must therefore end in its own
// space, as kReinstall and kRewrite do.
py::object concat(const py::handle& a, const py::handle& b) {
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

// Lower case, with each run of "-", "_" and "." turned into one "-": Foo_Bar.baz becomes
// foo-bar-baz.
py::object canonical(const py::handle& name) {
    return py::module_::import("packaging.utils").attr("canonicalize_name")(name);
}

py::list pin_texts(const py::list& pins) {
    py::list texts;
    for (const py::handle item : list_copy(pins)) {
        auto [name, version] = unpack<2>(item);
        texts.append(pin(name, version));
    }
    return texts;
}

// Quoting each item keeps characters such as > and < in "b>=2" from being read as redirections.
// Items a==1 and b>=2 give the prefix followed by 'a==1' 'b>=2'.
py::object installer_line(const py::object& prefix, const py::list& items) {
    py::list quoted;
    for (const py::handle item : list_copy(items)) quoted.append(single_quoted(item));
    return concat(prefix, joined(" ", quoted));
}

// What puts packages back at the pinned versions, runnable as it is: the environment's own
// installer by absolute path.
py::str restore_hint(const Env& env, const py::object& self, const py::object& venv,
                     const py::list& pins) {
    // This line is text for a message; nothing here runs it.
    py::object line =
        installer_line(concat(self.attr("PIP_INSTALL_CMD"), py::str(kRewrite)), pin_texts(pins));
    return own_installer_line(env.global("os"), venv, line);
}

// The result is also written back to args.version, so later readers of the arguments see the same
// target. Text that the Version class rejects raises from its constructor.
py::object target_version(const Env& env, const py::object& args) {
    if (!truthy(args.attr("version"))) args.attr("version") = py::str("latest");
    if (is_latest(args.attr("version"))) return args.attr("version");
    py::object version_class = env.global("Version");
    py::object version = version_class(args.attr("version"));
    args.attr("version") = version;
    // Targets are cut to major.minor: 2.3.1 and 2.3rc1 both become 2.3, with a warning. 2.3.0 has
    // a zero micro part and is kept as given.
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

// An extra requirement that begins with "-" is an installer option (--dry-run, --index-url).
void refuse_options(const py::object& extra_requirements) {
    if (!truthy(extra_requirements)) return;
    for (const py::handle extra : list_copy(extra_requirements)) {
        // Shell quoting does not help here: a quoted '--dry-run' still reaches the installer as an
        // option.
        if (truthy(text_of(extra).attr("startswith")("-"))) {
            raise_error(PyExc_ValueError,
                        py::str("Extra requirement \"{}\" is an installer option; only "
                                "requirements are accepted")
                            .format(extra));
        }
    }
}

// One update at a time per environment: an exclusive lock on a file in its prefix, held
// until the run ends (and released by the system if the process dies).
UpdateLock::UpdateLock(const Env& env, const py::object& venv) {
    py::object os = env.global("os");
    // Without a venv the running interpreter's own prefix is locked, so two runs contend only when
    // they change the same environment.
    py::object prefix = truthy(venv) ? venv : env.global("sys").attr("prefix");
    py::object path = os.attr("path").attr("join")(prefix, kLockFile);
    std::string file = py::bytes(os.attr("fsencode")(path));
    // O_CLOEXEC keeps the descriptor out of programs started during the run. An flock belongs to
    // the open file, so a child that inherited it could keep the lock after this process has
    // ended.
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    // LOCK_NB makes a second run fail at once instead of waiting for the first to finish.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    // Saved before close, which may overwrite errno. The close has to happen here because the
    // destructor does not run for an object whose constructor throws.
    const int error = errno;
    close(fd_);
    fd_ = -1;
    // EWOULDBLOCK means that another run holds the lock; any other error is raised as an OSError
    // with the path.
    if (error != EWOULDBLOCK) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    raise_error(PyExc_Exception,
                py::str("An update is already running in this environment ({}); nothing was "
                        "changed")
                    .format(prefix));
}

UpdateLock::~UpdateLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) close(fd_);
}

py::dict installed_packages(const Env& env, const py::object& self, const py::object& venv,
                            const py::object& child_env) {
    py::object listing =
        self.attr("_execute_cmd")("cmd"_a = kListing, "venv"_a = venv, "env"_a = child_env);
    py::dict all_pkgs;
    for (const py::handle pkg : list_copy(env.global("json").attr("loads")(listing))) {
        // Keyed by name, so if the listing holds a name twice, the later object wins.
        all_pkgs[pkg["name"]] = pkg;
    }
    py::dict installed;
    for (const py::handle item : items_of(all_pkgs)) {
        auto [name, pkg] = unpack<2>(item);
        if (truthy(self.attr("_is_kestrun_package")(name))) installed[name] = pkg;
    }
    return installed;
}

std::vector<InstalledFiles> installed_files(const py::object& self, const py::object& venv,
                                            const py::list& names) {
    // pip3 show without a name is an error, so an environment with no toolkit packages skips the
    // call.
    if (names.size() == 0) return {};
    py::list quoted;
    for (const py::handle name : list_copy(names)) quoted.append(shell_quote(name));
    py::object output =
        self.attr("_execute_cmd")(concat(py::str(kShowFiles), joined(" ", quoted)), venv);
    return parse_show_files(py::str(output));
}

// Looks at the direct entries of each folder. A folder that cannot be opened adds nothing, since
// the error goes into the error_code.
py::set dist_folders_in(const py::list& locations) {
    py::set folders;
    for (const py::handle location : list_copy(locations)) {
        std::error_code unreadable;
        for (const std::filesystem::directory_entry& entry :
             std::filesystem::directory_iterator(std::string(py::str(location)), unreadable)) {
            // The extension starts at the last dot, so "pkg-1.0.dist-info" yields ".dist-info"
            // whatever dots the version has.
            if (entry.path().extension() == ".dist-info")
                folders.add(py::str(entry.path().string()));
        }
    }
    return folders;
}

// A table through the instance's _print_pkg_versions; a level only when it is not the
// default, so that a derived method without one still serves.
void print_table(const py::object& self, const py::object& pkgs, const py::str& level) {
    if (equal(level, py::str("info"))) {
        self.attr("_print_pkg_versions")(pkgs);
    } else {
        self.attr("_print_pkg_versions")(pkgs, "level"_a = level);
    }
}

Plan make_plan(const Env& env, const py::object& self, const py::object& args,
               const py::object& target, const py::object& venv, const py::object& child_env,
               const py::object& extra_requirements) {
    py::object logger = env.global("logger");
    Plan plan;
    plan.level = table_level(env, self, args);
    if (!truthy(venv)) logger.attr("info")("Checking your current environment...");
    plan.installed = installed_packages(env, self, venv, child_env);
    bool any_installed = plan.installed.size() > 0;
    warn_of_mixture(env, plan.installed);
    if (any_installed) {
        // The level text doubles as the name of the logger method to call, here info or warning.
        logger.attr(plan.level)("\n\nThe following packages will be removed:");
        print_table(self, plan.installed, plan.level);
    }

    py::list packages = packages_to_look_up(self, plan.installed, venv);
    logger.attr("info")("\nFetching package list... (it may take some time)");
    py::object pre = args.attr("pre");
    py::object looked_up = look_up(self, target, packages, pre, venv);
    // Must come before install_pins, which leaves out names without a version and so would hide a
    // failed query.
    refuse_failed_lookups(plan.installed, packages, looked_up);
    // Just for an explicit target; a "latest" run without versions is caught by the empty pins
    // below.
    if (!is_latest(target) && all_none(looked_up))
        refuse_missing_version(env, self, target, pre, venv);
    plan.pins = install_pins(env, self, target, looked_up);
    // Nothing to install (an index out of reach gives that): stop before changing anything.
    if (plan.pins.size() == 0) {
        logger.attr("critical")(
            "The package index gave no versions for the packages to install; nothing was "
            "changed");
        exit_with(env, 1);
    }
    // Needs plan.installed and plan.pins complete; the warning and the steps below depend on the
    // two lists it fills.
    sort_out_installed(env, plan, extra_requirements);
    if (any_installed) {
        logger.attr(plan.level)("\n... and updated with:");
        print_table(self, shown_pins(plan.pins, target), plan.level);
    }
    if (plan.unreplaced.size() > 0) {
        logger.attr("warning")(
            py::str("The following packages will be removed and not replaced: {}")
                .format(joined(", ", plan.unreplaced)));
    }

    // Pins come first, then the extra requirements as they were given, all on the one install
    // line.
    py::list items = pin_texts(plan.pins);
    if (truthy(extra_requirements)) {
        for (const py::handle extra : list_copy(extra_requirements)) items.append(text_of(extra));
    }
    plan.steps = change_steps(self, plan, items);
    // Every line is checked before the plan is returned, so a bad character in a later step cannot
    // surface after an earlier one has run.
    for (const Step& step : plan.steps) refuse_illegal_characters(env, step.line);
    std::vector<InstalledFiles> records = installed_files(self, venv, keys_of(plan.installed));
    refuse_unchangeable(env, self, venv, records);
    for (const InstalledFiles& record : records) {
        py::str location(record.location);
        // Packages usually share a folder, so each is kept once. An empty location is skipped, as
        // it would not name a folder to scan.
        if (!record.location.empty() && !contains(plan.locations, location))
            plan.locations.append(location);
    }
    // Taken after all locations are known. With nothing installed there are none, and the set is
    // empty.
    plan.dist_folders = dist_folders_in(plan.locations);
    return plan;
}

}  // namespace kestrun::update
