// Small checked wrappers of the C API, so that module code never handles a NULL by hand.
//
// Rule of the house: any Python code can run between two calls (an item's __str__, __hash__,
// __eq__, __iter__), and it may shrink or free a container being walked. Walk a copy
// (`list_copy`, `tuple_copy`, `items_of`, `keys_of`) or hold a strong reference to each item;
// never keep a borrowed item pointer across a call back into Python. tools/lint_loops.py
// keeps the rule for loops over a py::list or py::dict.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace kestrun::native {

namespace py = pybind11;

// A new reference from the C API; NULL means a Python error is set, which is thrown.
template <typename T = py::object>
T checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// The int status of a C-API call (-1 with an error set) as a bool, or the thrown error.
inline bool checked_bool(int status) {
    if (status < 0) throw py::error_already_set();
    return status != 0;
}

// Python's truth test; a __bool__ that raises becomes the Python exception.
inline bool truthy(const py::handle& value) { return checked_bool(PyObject_IsTrue(value.ptr())); }

// `a == b` and `a != b` as Python evaluates them.
inline bool equal(const py::handle& a, const py::handle& b) {
    return checked_bool(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}

// `item in container`
inline bool contains(const py::handle& container, const py::handle& item) {
    return checked_bool(PySequence_Contains(container.ptr(), item.ptr()));
}

// `raise type(message)`; the message is a text or any object, as Python allows.
[[noreturn]] inline void raise_error(const py::handle& type, const py::handle& message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_error(const py::handle& type, const char* message) {
    PyErr_SetString(type.ptr(), message);
    throw py::error_already_set();
}

// `raise type(message) from None`: where a command replaces a lower-level failure by its own
// message, the user sees that message alone.
[[noreturn]] inline void raise_from_none(const py::handle& type, const py::handle& message) {
    py::object error = checked(PyObject_CallOneArg(type.ptr(), message.ptr()));
    PyException_SetCause(error.ptr(), nullptr);  // also sets __suppress_context__
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_from_none(const py::handle& type, const char* message) {
    raise_from_none(type, py::str(message));
}

// getattr(obj, name), where only a missing attribute (AttributeError) gives nothing; any other
// failure of the lookup (KeyboardInterrupt included) propagates.
inline std::optional<py::object> lookup_attr(const py::handle& obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// getattr(obj, name, fallback), as in Python.
inline py::object getattr_or(const py::handle& obj, const char* name, const py::handle& fallback) {
    std::optional<py::object> value = lookup_attr(obj, name);
    return value ? *value : py::reinterpret_borrow<py::object>(fallback);
}

// Whether less than an eighth of this thread's C stack is left; false where the platform does
// not tell the stack's bounds.
inline bool stack_nearly_full() {
#if defined(__linux__)
    struct Bounds {
        std::uintptr_t low = 0;
        std::size_t size = 0;
    };
    thread_local const Bounds bounds = [] {
        Bounds found;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return found;
        void* low = nullptr;
        if (pthread_attr_getstack(&attributes, &low, &found.size) == 0) {
            found.low = reinterpret_cast<std::uintptr_t>(low);
        }
        pthread_attr_destroy(&attributes);
        return found;
    }();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return bounds.size != 0 && here >= bounds.low && here - bounds.low < bounds.size / 8;
#else
    return false;
#endif
}

// Native code that recurses through Python calls: each level counts against the interpreter's
// recursion limit for as long as this lives, and a level that finds the C stack nearly full
// fails the same way. So too deep a recursion is Python's RecursionError, never an overflow of
// the C stack, which the count alone allows under a raised limit or with the larger frames of
// a sanitizer build.
class RecursiveCall {
  public:
    explicit RecursiveCall(const char* where) {
        if (stack_nearly_full()) {
            raise_error(PyExc_RecursionError,
                        py::str("maximum recursion depth exceeded{}").format(where));
        }
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursiveCall() { Py_LeaveRecursiveCall(); }
    RecursiveCall(const RecursiveCall&) = delete;
    RecursiveCall& operator=(const RecursiveCall&) = delete;
};

// f"{value}"
inline py::str text_of(const py::handle& value) {
    return checked<py::str>(PyObject_Format(value.ptr(), nullptr));
}

// [items...] as a new list.
template <typename... Items>
py::list list_of(const Items&... items) {
    py::list out;
    (out.append(items), ...);
    return out;
}

// A new list of texts.
inline py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

inline py::set text_set(std::initializer_list<const char*> items) {
    return checked<py::set>(PySet_New(text_list(items).ptr()));
}

// list(items) and tuple(items): always a new object (py::list(obj) hands a list back as is).
inline py::list list_copy(const py::handle& items) {
    return checked<py::list>(PySequence_List(items.ptr()));
}

inline py::tuple tuple_copy(const py::handle& items) {
    return checked<py::tuple>(PySequence_Tuple(items.ptr()));
}

// list(mapping.items()) and list(mapping.keys()), lists of our own: for a mapping that is no
// dict, PyMapping_Items and PyMapping_Keys hand back the very list its method returned, which
// the mapping may still change while it is walked.
inline py::list items_of(const py::handle& mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return checked<py::list>(PyDict_Items(mapping.ptr()));
    return list_copy(checked(PyMapping_Items(mapping.ptr())));
}

inline py::list keys_of(const py::handle& mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return checked<py::list>(PyDict_Keys(mapping.ptr()));
    return list_copy(checked(PyMapping_Keys(mapping.ptr())));
}

// separator.join(items)
inline py::str joined(const char* separator, const py::handle& items) {
    return checked<py::str>(PyUnicode_Join(py::str(separator).ptr(), items.ptr()));
}

// `a, b, ... = item` for exactly N values, with Python's own messages.
template <std::size_t N>
std::array<py::object, N> unpack(const py::handle& item) {
    py::tuple values = tuple_copy(item);
    const std::size_t got = values.size();
    if (got < N) {
        raise_error(PyExc_ValueError,
                    py::str("not enough values to unpack (expected {}, got {})").format(N, got));
    }
    if (got > N) {
        raise_error(PyExc_ValueError, py::str("too many values to unpack (expected {})").format(N));
    }
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
    return out;
}

}  // namespace kestrun::native
