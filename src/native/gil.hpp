// Waiting without the GIL, in threads that Python may stop at exit.
//
// When the interpreter finalizes, a thread other than the main one that tries to take the GIL
// back is ended by pthread_exit (Python 3.13 and older). That unwinds the thread's stack like
// an exception: the destructors of our frames would then drop references without the GIL
// while the interpreter is torn down (a crash), and a noexcept frame on the way ends the
// process with std::terminate. Two rules keep such a thread from ever being unwound through
// our frames:
// - A wait (a blocking call, GIL-free work) is a guarded step that holds nothing with a
//   destructor; a thread stopped there hangs, keeping what it holds, until the process ends.
//   Python 3.14 does the same itself.
// - Before finalization starts, the interpreter's exit waits (a little) for the threads that
//   run native code outside such a wait, and from then on a thread that would start running
//   native code (a call of the module, the end of a wait) hangs at that point instead.
#pragma once

#include <pthread.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "native/capi.hpp"

namespace kestrun::native {

namespace py = pybind11;

[[noreturn]] inline void hang_until_exit() {
    for (;;) pause();
}

namespace detail {

// One per extension module (the symbols are the module's own).
struct ExitState {
    std::atomic<int> running{0};  // threads but the main one that run native code now
    std::atomic<bool> closing{false};
    unsigned long main_thread = 0;
};

inline ExitState& exit_state() {
    static ExitState state;
    return state;
}

// Native frames of this thread that run, less the waits they are in.
inline thread_local int native_level = 0;

// The interpreter's exit, before finalization: from now on threads park where they would
// start running native code; those running it get up to two seconds to reach such a point.
inline PyObject* wait_for_native_threads(PyObject*, PyObject*) {
    ExitState& state = exit_state();
    state.closing.store(true);
    Py_BEGIN_ALLOW_THREADS for (int waited = 0; state.running.load() > 0 && waited < 2000; ++waited)
        usleep(1000);
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

}  // namespace detail

// Called by every module's init: which thread is the main one, and the wait at exit (once).
inline void watch_native_threads() {
    detail::ExitState& state = detail::exit_state();
    state.main_thread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    static bool registered = false;
    if (registered) return;
    static PyMethodDef wait = {"wait_for_native_threads", detail::wait_for_native_threads,
                               METH_NOARGS, nullptr};
    py::object hook = checked(PyCFunction_New(&wait, nullptr));
    py::module_::import("atexit").attr("register")(hook);
    // A forked child's only thread is its main one, and the others' counts went with them.
    pthread_atfork(nullptr, nullptr, [] {
        detail::exit_state().main_thread = PyThread_get_thread_ident();
        detail::exit_state().running.store(0);
    });
    registered = true;
}

namespace detail {

// This thread starts running native code, with the GIL held: once the exit has begun, it parks
// here for good instead, the GIL released.
inline void start_running(ExitState& state) {
    state.running.fetch_add(1);
    if (state.closing.load()) {
        state.running.fetch_sub(1);
        PyEval_SaveThread();
        hang_until_exit();
    }
}

}  // namespace detail

// A call of native code begins and ends (the main thread is never stopped: not counted).
inline void enter_native() {
    detail::ExitState& state = detail::exit_state();
    if (PyThread_get_thread_ident() == state.main_thread) return;
    if (detail::native_level++ == 0) detail::start_running(state);
}

inline void leave_native() {
    detail::ExitState& state = detail::exit_state();
    if (PyThread_get_thread_ident() == state.main_thread) return;
    if (--detail::native_level == 0) state.running.fetch_sub(1);
}

// A call of the module's from Python: native code runs while it lives.
struct NativeCall {
    NativeCall() { enter_native(); }
    ~NativeCall() { leave_native(); }
    NativeCall(const NativeCall&) = delete;
    NativeCall& operator=(const NativeCall&) = delete;
};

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

// stoppable(step) for a wait of native code: the whole thread waits, whatever native frames
// it is in, and the exit does not wait for it; native code that Python runs meanwhile counts
// on its own.
template <typename Step>
auto waiting(Step&& step) -> decltype(step()) {
    const int level = detail::native_level;
    detail::ExitState& state = detail::exit_state();
    if (level > 0) {
        detail::native_level = 0;
        state.running.fetch_sub(1);
    }
    auto result = stoppable(std::forward<Step>(step));
    if (level > 0) {
        detail::native_level = level;
        detail::start_running(state);
    }
    return result;
}

// callable(*args) for a call that may wait long with the GIL released (a child process, a
// join, a parse): the arguments are built before the guarded call, which holds nothing else.
template <typename... Args>
py::object blocking_call(const py::handle& callable, Args&&... args) {
    py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
    PyObject* fn = callable.ptr();
    PyObject* argv = arguments.ptr();
    return checked(waiting([fn, argv] { return PyObject_Call(fn, argv, nullptr); }));
}

// callable(*args, **kwargs), as blocking_call.
inline py::object blocking_call_with(const py::handle& callable, const py::tuple& args,
                                     const py::dict& kwargs) {
    PyObject *fn = callable.ptr(), *argv = args.ptr(), *named = kwargs.ptr();
    return checked(waiting([fn, argv, named] { return PyObject_Call(fn, argv, named); }));
}

// work() with the GIL released: pure C++ that touches no Python object. Unlike
// py::gil_scoped_release, taking the GIL back is no noexcept destructor, and a thread stopped
// there hangs.
template <typename Work>
void without_gil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    auto take_back = [state] {
        waiting([state] {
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
