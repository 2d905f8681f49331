// The token table of the migrate abstract command: loading it and classifying one value.
// Both read the tables (and everything else they use) from the module at each call, so tests
// and callers that change the tables are seen.
#pragma once

#include <pybind11/pybind11.h>

#include "native/module.hpp"

namespace kestrun::migrate {

pybind11::object read_tokens(const native::Env& env);

pybind11::dict compute_tokens(const native::Env& env, const pybind11::object& token_val);

}  // namespace kestrun::migrate
