// `with open(...) as file:` for the checks that read through Python's own file objects.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::migrate {

// Runs body(file) and closes the file on every path; an error of the body wins over one of
// the close.
template <typename Body>
auto with_file(const pybind11::object& file, Body body) {
    try {
        auto result = body(file);
        file.attr("close")();
        return result;
    } catch (pybind11::error_already_set&) {
        try {
            file.attr("close")();
        } catch (pybind11::error_already_set&) {
        }
        throw;
    }
}

}  // namespace kestrun::migrate
