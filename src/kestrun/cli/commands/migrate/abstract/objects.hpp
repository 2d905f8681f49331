// Python statements the checks and the classification share, spelled once: with the
// semantics of the statement, a fast road for the exact built-in types, and every call that
// may run Python code stoppable (native/gil.hpp), since the checks run in threads that
// Python may stop at exit.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "native/gil.hpp"
#include "native/module.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// mapping.get(key, fallback)
inline py::object mapping_get(const py::handle& mapping, const py::handle& key,
                              const py::handle& fallback, const py::str& get) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return blocking_call(mapping.attr(get), key, fallback);
}

// {key: value, ...} as a new dict.
inline py::dict dict_of(std::initializer_list<std::pair<py::handle, py::handle>> items) {
    py::dict out;
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// A text of fixed pieces with values between them ("{}" in the pattern), built as an f-string
// builds it: the pieces are made once, while the module loads, and each call joins them with
// the values' texts (f"{value}"). PyUnicode_FromFormat parses its format on every call and
// costs four times as much.
class Template {
  public:
    explicit Template(std::string_view pattern) {
        for (std::size_t at; (at = pattern.find("{}")) != std::string_view::npos;
             pattern.remove_prefix(at + 2)) {
            pieces_.push_back(piece(pattern.substr(0, at)));
        }
        pieces_.push_back(piece(pattern));
    }

    template <typename... Values>
    py::str operator()(const Values&... values) const {
        constexpr std::size_t count = sizeof...(Values);
        if (pieces_.size() != count + 1)
            raise_error(PyExc_SystemError, "template and values differ");
        py::tuple parts(2 * count + 1);
        std::size_t i = 0;
        auto add = [&](py::object part) {
            PyTuple_SET_ITEM(parts.ptr(), i++, part.release().ptr());
        };
        add(pieces_[0]);
        std::size_t next = 1;
        ((add(text_of(values)), add(pieces_[next++])), ...);
        return checked<py::str>(PyUnicode_Join(empty_.ptr(), parts.ptr()));
    }

  private:
    static py::str piece(std::string_view text) { return py::str(text.data(), text.size()); }

    std::vector<py::str> pieces_;
    py::str empty_;
};

}  // namespace kestrun::migrate
