// Putting values into command lines that a shell reads, and running the installer of the
// environment a command acts on.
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

// The scripts folder of the environment a command acts on: `venv`'s bin, or, for a false
// `venv`, the running interpreter's own.
inline py::object scripts_folder(const py::handle& os, const py::handle& venv) {
    if (truthy(venv)) return os.attr("path").attr("join")(venv, "bin");
    return py::module_::import("sysconfig").attr("get_path")("scripts");
}

// `command` with a first word of `pip` or `pip3` made the absolute path of that environment's
// own script. Looked up on PATH, the word may find another environment's installer (and act
// on that environment) when this one has none, or when PATH was never set up for it. No
// installer of its own: Exception, before anything runs. A command that names another program
// is the caller's choice and stays as it is.
inline py::str own_installer_line(const py::handle& os, const py::handle& venv,
                                  const py::handle& command) {
    auto [word, blank, rest] = unpack<3>(py::str(command).attr("partition")(" "));
    if (!equal(word, py::str("pip")) && !equal(word, py::str("pip3"))) return py::str(command);
    py::object path = os.attr("path").attr("join")(scripts_folder(os, venv), word);
    if (!truthy(os.attr("access")(path, os.attr("X_OK")))) {
        raise_error(PyExc_Exception,
                    py::str("This environment has no installer of its own: {} is missing. "
                            "Install pip into it (python -m ensurepip) and try again.")
                        .format(path));
    }
    return py::str("{}{}{}").format(shell_quote(path), blank, rest);
}

}  // namespace kestrun::native
