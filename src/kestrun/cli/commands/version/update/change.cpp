#include "change.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::update {

using namespace kestrun::native;

namespace {

// SIGINT and SIGTERM while the environment changes: noted, not raised, so the running
// installer step finishes (it leads a session of its own, so the terminal's signal does not
// reach it either); the run stops after that step. Only the main thread handles signals.
class DeferredSignals {
  public:
    explicit DeferredSignals(const Env& env) : received_(std::make_shared<int>(0)) {
        py::module_ threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        signal_ = py::module_::import("signal");
        py::object logger = env.global("logger");
        auto received = received_;
        py::cpp_function note([received, logger](const py::object& number, const py::object&) {
            if (*received != 0) return;
            *received = number.cast<int>();
            logger.attr("warning")(
                "Interrupted: the running installer step is left to finish, then the update "
                "stops.");
        });
        for (const char* name : {"SIGINT", "SIGTERM"}) {
            py::object number = signal_.attr(name);
            py::object previous = signal_.attr("getsignal")(number);
            if (previous.is(signal_.attr("SIG_IGN"))) continue;
            signal_.attr("signal")(number, note);
            previous_.emplace_back(number, previous);
        }
    }
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

    int received() const { return *received_; }

    void restore() {
        for (auto& [number, previous] : previous_) signal_.attr("signal")(number, previous);
        previous_.clear();
    }

  private:
    std::shared_ptr<int> received_;
    py::object signal_;
    std::vector<std::pair<py::object, py::object>> previous_;
};

// pip's last "ERROR:" line of a failed installer run (or what the failure says first); the
// whole output goes to the debug log.
py::str installer_complaint(const Env& env, const py::error_already_set& failure) {
    py::object output = getattr_or(failure.value(), "output", py::none());
    if (!PyUnicode_Check(output.ptr())) {
        py::list lines = list_copy(text_of(failure.value()).attr("splitlines")());
        return lines.size() > 0 ? py::str(lines[0]) : py::str(failure.type().attr("__name__"));
    }
    env.global("logger").attr("debug")("The installer said:\n%s", output);
    py::object last =
        py::str("exit status {}").format(getattr_or(failure.value(), "returncode", py::str("?")));
    for (const py::handle line : list_copy(output.attr("splitlines")())) {
        py::object text = line.attr("strip")();
        if (truthy(text.attr("startswith")("ERROR:"))) last = text;
    }
    return py::str(last);
}

// A failed install can leave the new version's .dist-info folder without RECORD beside the
// old version it put back, and the installer then takes that folder for the package. Such a
// folder is new since the plan and incomplete: it goes.
void remove_half_written(const Env& env, const Plan& plan) {
    for (const py::handle folder : list_copy(dist_folders_in(plan.locations))) {
        if (contains(plan.dist_folders, folder)) continue;
        std::filesystem::path path{std::string(py::str(folder))};
        std::error_code failed;
        if (std::filesystem::exists(path / "RECORD", failed)) continue;
        std::filesystem::remove_all(path, failed);
        env.global("logger").attr("debug")("Removed the half-written %s", folder);
    }
}

struct Outcome {
    py::dict now;      // the toolkit packages listed after the change
    py::list missing;  // (name, old version) of installed packages that are gone
    py::list lost;     // (name, version) of packages whose RECORD is lost
};

Outcome take_stock(const Env& env, const py::object& self, const py::object& venv,
                   const py::object& child_env, const Plan& plan) {
    Outcome outcome{installed_packages(env, self, venv, child_env), py::list(), py::list()};
    py::set present, removable;
    for (const py::handle name : keys_of(outcome.now)) present.add(canonical(name));
    for (const py::handle name : list_copy(plan.unreplaced)) removable.add(canonical(name));
    for (const py::handle item : items_of(plan.installed)) {
        auto [name, pkg] = unpack<2>(item);
        py::object key = canonical(name);
        if (!contains(present, key) && !contains(removable, key))
            outcome.missing.append(py::make_tuple(name, pkg["version"]));
    }
    for (const InstalledFiles& record : installed_files(self, venv, keys_of(outcome.now))) {
        if (!record.has_record) outcome.lost.append(py::make_tuple(record.name, record.version));
    }
    return outcome;
}

bool whole(const Outcome& outcome) {
    return outcome.missing.size() == 0 && outcome.lost.size() == 0;
}

// The pins that put the missing and broken packages back: the old version where the index
// holds it, else the new one; a version from a local build has neither.
struct Restore {
    py::list pins;
    py::list local;  // "name version" of packages no index holds
};

Restore restore_pins(const py::object& self, const py::object& venv, const Plan& plan,
                     const Outcome& outcome) {
    py::list wanted = list_copy(outcome.missing);
    for (const py::handle item : list_copy(outcome.lost)) wanted.append(item);
    py::list names;
    for (const py::handle item : wanted) names.append(unpack<2>(item)[0]);
    py::object held =
        self.attr("LOOKOUT_VERSIONS")
            .attr("get_all_available_versions")(names, "pre"_a = true, "venv"_a = venv);
    py::dict pinned;
    for (const py::handle item : list_copy(plan.pins)) {
        auto [name, version] = unpack<2>(item);
        pinned[canonical(name)] = version;
    }
    Restore restore;
    for (const py::handle item : wanted) {
        auto [name, version] = unpack<2>(item);
        py::object offered = held.attr("get")(name);
        if (truthy(offered) && contains(offered, version)) {
            restore.pins.append(item);
        } else if (py::object key = canonical(name); contains(pinned, key)) {
            restore.pins.append(py::make_tuple(name, pinned[key]));
        } else {
            restore.local.append(py::str("{} {}").format(name, version));
        }
    }
    return restore;
}

[[noreturn]] void refuse_broken(const Env& env, const py::object& self, const py::object& venv,
                                const Outcome& outcome, const Restore& restore) {
    py::list named;
    for (const py::handle item : list_copy(outcome.missing)) {
        auto [name, version] = unpack<2>(item);
        named.append(py::str("{} {}").format(name, version));
    }
    for (const py::handle item : list_copy(outcome.lost)) {
        auto [name, version] = unpack<2>(item);
        named.append(py::str("{} {} (its RECORD is lost)").format(name, version));
    }
    py::str remedy("");
    if (restore.pins.size() > 0) {
        remedy = py::str(" Restore with: {}").format(restore_hint(env, self, venv, restore.pins));
    }
    if (restore.local.size() > 0) {
        remedy = py::str(
                     "{} No index holds {}: it came from a local build; reinstall it from "
                     "its source.")
                     .format(remedy, joined(", ", restore.local));
    }
    raise_error(PyExc_Exception,
                py::str("The environment could not be made whole. Missing now: {}.{}")
                    .format(joined(", ", named), remedy));
}

// After a failed or interrupted step: what the environment holds now, from a fresh listing,
// with what went missing put back when the index still offers it.
void settle(const Env& env, const py::object& self, const py::object& venv,
            const py::object& child_env, const Plan& plan) {
    remove_half_written(env, plan);
    Outcome outcome = take_stock(env, self, venv, child_env, plan);
    if (!whole(outcome)) {
        Restore restore = restore_pins(self, venv, plan, outcome);
        if (restore.pins.size() > 0) {
            py::object line = installer_line(
                concat(self.attr("PIP_INSTALL_CMD"), py::str(kRewrite)), pin_texts(restore.pins));
            try {
                self.attr("_execute_cmd")(line, venv);
            } catch (py::error_already_set& failure) {
                if (!failure.matches(PyExc_Exception)) throw;
            }
            outcome = take_stock(env, self, venv, child_env, plan);
        }
        if (!whole(outcome)) refuse_broken(env, self, venv, outcome, restore);
    }
    // A notice of what changed: shown under -q too.
    env.global("logger").attr("warning")("\nThe environment now holds:");
    print_table(self, outcome.now, py::str("warning"));
}

[[noreturn]] void stop_for(const Env& env, int signal_number) {
    py::object signals = py::module_::import("signal");
    if (equal(py::int_(signal_number), signals.attr("SIGINT"))) {
        raise_error(PyExc_KeyboardInterrupt, py::tuple());
    }
    exit_with(env, 128 + signal_number);
}

void run_steps(const Env& env, const py::object& self, const py::object& venv,
               const py::object& child_env, const Plan& plan, const DeferredSignals& signals) {
    py::object logger = env.global("logger");
    for (const Step& step : plan.steps) {
        if (step.notice != nullptr) logger.attr("warning")(step.notice);
        try {
            self.attr("_execute_cmd")(step.line, venv);
        } catch (py::error_already_set& failure) {
            if (!failure.matches(PyExc_Exception)) throw;
            py::str complaint = installer_complaint(env, failure);
            settle(env, self, venv, child_env, plan);
            raise_from_none(PyExc_Exception,
                            py::str("The installer failed: {}; every package is at its old or "
                                    "its new version")
                                .format(complaint));
        }
        if (signals.received() != 0) {
            settle(env, self, venv, child_env, plan);
            stop_for(env, signals.received());
        }
    }
}

}  // namespace

void change_environment(const Env& env, const py::object& self, const py::object& venv,
                        const py::object& child_env, const Plan& plan) {
    DeferredSignals signals(env);
    try {
        run_steps(env, self, venv, child_env, plan, signals);
    } catch (...) {
        signals.restore();
        throw;
    }
    signals.restore();
}

}  // namespace kestrun::update
