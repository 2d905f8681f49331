// The token table of the migrate abstract command: loading it and classifying one value.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrun::migrate {

// read_tokens() and compute_tokens(token_val). Both read the tables (and everything else they
// use) from `globals` at each call, so tests and callers that change the tables are seen.
pybind11::cpp_function read_tokens_function(const pybind11::dict& globals);
pybind11::cpp_function compute_tokens_function(const pybind11::dict& globals);

}  // namespace kestrun::migrate
