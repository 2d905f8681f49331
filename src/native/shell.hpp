// Putting values into command lines that a shell reads.
#pragma once

#include <pybind11/pybind11.h>

#include "native/capi.hpp"

namespace kestrun::native {

namespace py = pybind11;

// shlex.quote(value): one literal word for any POSIX shell; plain words come out unchanged.
inline py::str shell_quote(const py::handle& value) {
    return checked<py::str>(
        PyObject_CallOneArg(py::module_::import("shlex").attr("quote").ptr(), value.ptr()));
}

// `command` run inside the virtual environment `venv` (its directory), through the `os`
// module given: bash -c 'source <venv>/bin/activate; <command>', the activation script and
// the inner line each quoted, so both shells take them as they are.
inline py::str venv_wrapped(const py::handle& os, const py::handle& venv,
                            const py::handle& command) {
    py::object activate = os.attr("path").attr("join")(venv, "bin/activate");
    py::str inner = py::str("source {}; {}").format(shell_quote(activate), command);
    return py::str("bash -c {}").format(shell_quote(inner));
}

}  // namespace kestrun::native
