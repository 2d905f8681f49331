// Waiting without the GIL, in threads that Python may stop at exit.
//
// When the interpreter finalizes, a daemon thread that tries to take the GIL back is ended by
// pthread_exit (Python 3.13 and older). That unwinds the thread's stack like an exception:
// the destructors of our frames would then drop references without the GIL while the
// interpreter is torn down (a crash), and a noexcept frame on the way ends the process with
// std::terminate. A thread stopped this way hangs here instead, keeping what it holds, until
// the process ends; Python 3.14 does the same itself. The guarded step holds nothing with a
// destructor, so nothing is unwound before the handler runs.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <utility>

#include "native/capi.hpp"

namespace kestrun::native {

namespace py = pybind11;

[[noreturn]] inline void hang_until_exit() {
    for (;;) pause();
}

// step() with a thread stop turned into a hang; step is a C-API call that returns a plain
// value (a PyObject*). It throws no C++ exception, so whatever unwinds through it is the
// thread stop (glibc's forced unwind, which has no exception object to bind a handler's
// reference to: hence `...`).
template <typename Step>
auto stoppable(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        hang_until_exit();
    }
}

// callable(*args) for a call that may wait long with the GIL released (a child process, a
// join, a parse): the arguments are built before the guarded call, which holds nothing else.
template <typename... Args>
py::object blocking_call(const py::handle& callable, Args&&... args) {
    py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
    PyObject* fn = callable.ptr();
    PyObject* argv = arguments.ptr();
    return checked(stoppable([fn, argv] { return PyObject_Call(fn, argv, nullptr); }));
}

// work() with the GIL released: pure C++ that touches no Python object. Unlike
// py::gil_scoped_release, taking the GIL back is no noexcept destructor, and a thread stopped
// there hangs.
template <typename Work>
void without_gil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    auto take_back = [state] {
        return stoppable([state] {
            PyEval_RestoreThread(state);
            return 0;
        });
    };
    try {
        work();
    } catch (...) {
        take_back();
        throw;
    }
    take_back();
}

}  // namespace kestrun::native
