// The migrate abstract command itself: its options, the run over a test repository and the
// bound on its worker threads; and except_log, which turns a failing check into one record.
#pragma once

#include <pybind11/pybind11.h>

#include "native/module.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

py::object except_log(const Env& env, const py::object& f);

void init(const Env& env, const py::object& self, const py::args& args, const py::kwargs& kwargs);

void run(const Env& env, const py::object& self, const py::object& args);

extern const char kWaitDoc[];
void wait_for_thread_slot(const Env& env, const py::object& self);

}  // namespace kestrun::migrate
