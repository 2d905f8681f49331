// The migrate abstract command itself: its options, the run over a test repository and the
// bound on its worker threads; and except_log, which turns a failing check into one record.
#pragma once

#include <pybind11/pybind11.h>

#include "native/module.hpp"

namespace kestrun::migrate {

pybind11::object except_log(const native::Env& env, const pybind11::object& f);

void init(const native::Env& env, const pybind11::object& self, const pybind11::args& args,
          const pybind11::kwargs& kwargs);

void run(const native::Env& env, const pybind11::object& self, const pybind11::object& args);

inline constexpr const char* kWaitDoc =
    "\n        Block until an existing thread is finished if the max number of threads\n"
    "        already exist\n        ";
void wait_for_thread_slot(const native::Env& env, const pybind11::object& self);

}  // namespace kestrun::migrate
