// Changing the environment as planned, and settling it after a failed or interrupted step.
#pragma once

#include "plan.hpp"

namespace kestrun::update {

using namespace kestrun::native;

// Runs the plan's steps. SIGINT and SIGTERM wait for the running step; after a failed or
// interrupted one the environment is settled, then the run ends: one-line Exception for a
// failure, KeyboardInterrupt for SIGINT, exit status 143 for SIGTERM.
void change_environment(const Env& env, const py::object& self, const py::object& venv,
                        const py::object& child_env, const Plan& plan);

}  // namespace kestrun::update
