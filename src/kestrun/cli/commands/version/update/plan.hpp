// The plan of a version update: the target, the listing, the lookups, the install items and
// the files to replace. Every refusal of a run happens here, before the question and before
// anything changes; the helpers that the change shares with the plan are here too.
#pragma once

#include <string>
#include <vector>

#include "native/module.hpp"

namespace kestrun::update {

using namespace kestrun::native;

inline constexpr const char* kListing = "pip3 list --disable-pip-version-check --format json";
// Forced reinstall of the packages already at the target, for 'safety'.
inline constexpr const char* kReinstall = "--force-reinstall --no-deps ";
// Writes a package anew whatever is installed: the installer cannot uninstall a package that
// lost its RECORD, not even for --force-reinstall.
inline constexpr const char* kRewrite = "--ignore-installed --no-deps ";

// One installer run of the change, with the warning logged before it (or nullptr).
struct Step {
    py::object line;
    const char* notice;
};

// What the change will do.
struct Plan {
    py::dict installed;       // name -> listing object, the toolkit packages there now
    py::list pins;            // (name, version), in install order
    py::list at_target;       // pin texts of installed packages already at their target
    py::list unreplaced;      // installed names without an install item
    py::list locations;       // folders that hold the installed packages
    py::set dist_folders;     // their .dist-info folders before the change
    std::vector<Step> steps;  // install, reinstall at the target, removal of the unreplaced
    py::str level;            // of the tables: "warning" when -q would hide them otherwise
};

// What `pip3 show -f` says of an installed package.
struct InstalledFiles {
    std::string name, version, location;
    bool has_record = true;
    std::vector<std::string> files;  // relative to location
};

// Refuses before a run changes anything: the target version, options among the extra
// requirements, a second update of the environment (the lock is held while it lives).
py::object target_version(const Env& env, const py::object& args);
void refuse_options(const py::object& extra_requirements);

class UpdateLock {
  public:
    UpdateLock(const Env& env, const py::object& venv);
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock();

  private:
    int fd_ = -1;
};

// The listing, the tables, the lookups and the checks of a run, everything up to the
// question; ends the run with status 1 (a missing version, nothing to install) or raises.
Plan make_plan(const Env& env, const py::object& self, const py::object& args,
               const py::object& target, const py::object& venv, const py::object& child_env,
               const py::object& extra_requirements);

void refuse_illegal_characters(const Env& env, const py::object& cmd);
[[noreturn]] void exit_with(const Env& env, int status);

py::object concat(const py::handle& a, const py::handle& b);
py::object canonical(const py::handle& name);
py::list pin_texts(const py::list& pins);
py::object installer_line(const py::object& prefix, const py::list& items);
py::str restore_hint(const Env& env, const py::object& self, const py::object& venv,
                     const py::list& pins);

py::dict installed_packages(const Env& env, const py::object& self, const py::object& venv,
                            const py::object& child_env);
std::vector<InstalledFiles> installed_files(const py::object& self, const py::object& venv,
                                            const py::list& names);
py::set dist_folders_in(const py::list& locations);
void print_table(const py::object& self, const py::object& pkgs, const py::str& level);

}  // namespace kestrun::update
