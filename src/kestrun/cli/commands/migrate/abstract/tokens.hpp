// The token table of the migrate abstract command: loading it and classifying one value.
// Both read the tables (and everything else they use) from the module at each call, so tests
// and callers that change the tables are seen.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "native/module.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

struct Texts;

// The keys of a token dict, in the order its forms list them.
enum class Key { os, platform, model, pid, submodel, unknown };

// A token dict as the checks read and change it. The module's own classification fills it
// natively, and the dict is made only when one is asked for (`object`): the checks read most
// results and drop them. What a replaced compute_tokens returned is read and changed through
// its own methods instead.
class Tokens {
  public:
    Tokens(const Texts& t, py::object returned) : t_(&t), returned_(std::move(returned)) {}
    explicit Tokens(const Texts& t) : t_(&t) {}

    bool has(Key key) const;                       // key in tokens
    py::object operator[](Key key) const;          // tokens[key]
    void set(Key key, const py::object& value);    // tokens[key] = value, for a key it has
    void become_unknown(const py::object& value);  // tokens = {"unknown": value}
    py::object object() const;                     // tokens

    // What the classification fills in, key by key, or as the dict of a fixed name.
    void put(Key key, py::object value) {
        items_[static_cast<std::size_t>(key)] = std::move(value);
    }
    void put_fixed(const py::dict& form);

  private:
    const Texts* t_;
    py::object returned_;
    std::array<py::object, 6> items_;
    const py::dict* form_ = nullptr;
};

py::object read_tokens(const Env& env);

// The module's compute_tokens(token_val); its calls cost so little that pybind11's dispatcher
// would double them, so the module binds it as a unary_function.
py::object compute_tokens(const Env& env, const py::handle& token_val);

// compute_tokens(value) as the checks call it, through the module attribute: the native
// classification straight away while the attribute is the module's own function, else a call
// of whatever the attribute holds.
Tokens tokens_of(const Env& env, const py::handle& value);

}  // namespace kestrun::migrate
