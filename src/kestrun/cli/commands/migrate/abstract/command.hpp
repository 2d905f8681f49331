// The migrate abstract command itself: its options, the run over a test repository and the
// bound on its worker threads; and except_log, which turns a failing check into one record.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace kestrun::migrate {

pybind11::cpp_function except_log_function(const pybind11::dict& globals);

// __init__ (built as "_init": pybind11 must not see that name) calls the next initialiser after the class in the instance's order, as super()
// does; `cls` holds a weak reference to the class, set once the class exists.
pybind11::cpp_function init_method(const pybind11::dict& globals,
                                   std::shared_ptr<pybind11::object> cls);
pybind11::cpp_function run_method(const pybind11::dict& globals);
pybind11::cpp_function wait_for_thread_slot_method(const pybind11::dict& globals);

}  // namespace kestrun::migrate
