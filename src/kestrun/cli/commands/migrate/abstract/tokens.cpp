#include "tokens.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "module_state.hpp"
#include "objects.hpp"
#include "source_text.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

struct FixedTokens {
    py::dict access_point, cloud_controller, local_controller;
    // The fixed names and their dicts, in the order of the classification's `==` tests.
    std::array<std::pair<py::str, const py::dict*>, 7> by_name;
};

std::shared_ptr<const FixedTokens> make_fixed_tokens(const Texts& t) {
    auto fixed = std::make_shared<FixedTokens>();
    fixed->access_point = dict_of({{t.os, t.ardola}, {t.platform, t.wox7k}, {t.model, t.w7155ap}});
    fixed->cloud_controller = dict_of(
        {{t.os, t.ardola}, {t.platform, t.wox7k}, {t.model, t.w7755}, {t.submodel, t.w7755cl}});
    fixed->local_controller = dict_of(
        {{t.os, t.ardola}, {t.platform, t.wox7k}, {t.model, t.w7755}, {t.submodel, t.w7755l}});
    fixed->by_name = {{{t.gazrel, &fixed->access_point},
                       {t.ap, &fixed->access_point},
                       {t.tanvo_ap, &fixed->access_point},
                       {t.w7755_cl, &fixed->cloud_controller},
                       {t.w7755cl, &fixed->cloud_controller},
                       {t.w7755_l, &fixed->local_controller},
                       {t.w7755l, &fixed->local_controller}}};
    return fixed;
}

namespace {

py::object setdefault(const py::object& mapping, const py::handle& key, const py::object& value) {
    return mapping.attr("setdefault")(key, value);
}

// A row of the table file: blank rows are skipped, short ones name the file and line so the
// user can mend the table (indexing a short row would fail with no hint where).
bool usable_row(const py::tuple& row, const py::object& reader, const py::object& file_name) {
    const std::size_t fields = row.size();
    if (fields >= 4) return true;
    if (fields == 0) return false;
    // line_num counts the lines the reader consumed; the header line came before them.
    py::object line = py::object(reader.attr("line_num")) + py::int_(1);
    raise_error(PyExc_ValueError, py::str("{}: the row on line {} has {} field(s); expected pid, "
                                          "os, platform, model")
                                      .format(file_name, line, fields));
}

void add_row(const Env& env, const py::tuple& row) {
    const Texts& t = texts_of(env);
    py::object pid = row[0], os = row[1], platform = row[2], model = row[3];

    py::object by_os = setdefault(env.global(t.TOKEN_HIERARCHY), os, py::dict());
    py::object by_platform = setdefault(by_os, platform, py::dict());
    setdefault(by_platform, model, py::list()).attr("append")(pid);

    setdefault(env.global(t.PLATFORM_TOKENS), platform, py::set()).attr("add")(os);

    py::object model_platforms = setdefault(env.global(t.MODEL_TOKENS), model, py::dict());
    setdefault(model_platforms, platform, py::set()).attr("add")(os);

    env.global(t.PID_TOKENS)[pid] = list_of(model, platform, os);
}

py::object method_call(const py::handle& self, const py::str& name) {
    return checked(PyObject_CallMethodNoArgs(self.ptr(), name.ptr()));
}

// value.lower(). The method call and a new text cost more than the rest of a classification:
// a str of ASCII alone is lowered here (str.lower maps A-Z and nothing else there) and
// handed back itself when it has no capital.
py::object lower_cased(const Texts& t, const py::object& value) {
    PyObject* text = value.ptr();
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text))
        return method_call(value, t.lower);
    const Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    auto is_capital = [](Py_UCS1 c) { return c >= 'A' && c <= 'Z'; };
    if (std::none_of(chars, chars + length, is_capital)) return value;
    py::object lower = checked(PyUnicode_New(length, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(lower.ptr());
    for (Py_ssize_t i = 0; i < length; ++i)
        out[i] = is_capital(chars[i]) ? chars[i] + 32 : chars[i];
    return lower;
}

// Whether two exact strs hold the same text: what their == compares, without its dispatch.
bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), length * kind) == 0;
}

// `value in container`, for a set without the protocol's detour.
bool is_member(const py::object& container, const py::handle& value) {
    if (PyAnySet_CheckExact(container.ptr()))
        return checked_bool(PySet_Contains(container.ptr(), value.ptr()));
    return contains(container, value);
}

// table[key] when `key in table`, else nothing: one probe for a dict, as the two statements
// ask of it.
py::object entry_of(const py::object& table, const py::handle& key) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* value = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (!contains(table, key)) return py::object();
    return table[key];
}

// `model, platform, os = entry`: a list of three (what read_tokens stores) without a tuple
// made of it first.
std::array<py::object, 3> three_of(const py::object& entry) {
    PyObject* list = entry.ptr();
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != 3) return unpack<3>(entry);
    auto item = [list](Py_ssize_t i) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
    };
    return {item(0), item(1), item(2)};
}

// mapping.values() and mapping.keys() as new lists.
py::list values_of(const Texts& t, const py::object& mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return checked<py::list>(PyDict_Values(mapping.ptr()));
    return list_copy(method_call(mapping, t.values));
}

py::list keys_in_order(const Texts& t, const py::object& mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return checked<py::list>(PyDict_Keys(mapping.ptr()));
    return list_copy(method_call(mapping, t.keys));
}

// The union of the os sets, as a list. Its order is no matter (the classification leaves it
// undefined and no check shows it), so a model under one platform lists that platform's set
// as it is, and one set takes in the sets of several, where `oss = oss.union(os_set)` would
// copy the set so far for each.
py::list union_of(const Texts& t, const py::list& os_sets) {
    if (os_sets.size() == 1 && PyAnySet_CheckExact(os_sets[0].ptr())) return list_copy(os_sets[0]);
    py::object oss = py::set();
    for (py::handle os_set : os_sets) {
        if (PyAnySet_CheckExact(os_set.ptr())) {
            oss = checked(PyNumber_InPlaceOr(oss.ptr(), os_set.ptr()));
        } else {
            oss = checked(PyObject_CallMethodOneArg(oss.ptr(), t.union_.ptr(), os_set.ptr()));
        }
    }
    return list_copy(oss);
}

std::size_t at(Key key) { return static_cast<std::size_t>(key); }

const py::str& name_of(const Texts& t, Key key) {
    switch (key) {
        case Key::os:
            return t.os;
        case Key::platform:
            return t.platform;
        case Key::model:
            return t.model;
        case Key::pid:
            return t.pid;
        case Key::submodel:
            return t.submodel;
        case Key::unknown:
            break;
    }
    return t.unknown;
}

// The token dict that compute_tokens returns, filled as the classification goes.
class TokenDict {
  public:
    explicit TokenDict(const Texts& t) : t_(t) {}
    void put(Key key, const py::object& value) {
        if (PyDict_SetItem(dict_.ptr(), name_of(t_, key).ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }
    void put_fixed(const py::dict& form) { dict_ = checked<py::dict>(PyDict_Copy(form.ptr())); }
    py::dict dict() const { return dict_; }

  private:
    const Texts& t_;
    py::dict dict_;
};

// The access point and the two controllers, by their fixed names.
const py::dict* fixed_form(const State& s, const py::object& token_lower) {
    const bool exact = PyUnicode_CheckExact(token_lower.ptr());
    for (const auto& [name, form] : s.fixed_tokens->by_name) {
        if (exact ? same_text(token_lower.ptr(), name.ptr()) : equal(token_lower, name))
            return form;
    }
    return nullptr;
}

// The classification of one value, into `tokens` (Tokens or TokenDict): the steps of
// compute_tokens, the first that matches wins, each putting its keys in the dict's order.
template <typename Sink>
void classify_into(const Env& env, const State& s, const py::object& token_val, Sink& tokens) {
    const Texts& t = s.text;
    py::object token_lower = lower_cased(t, token_val);
    if (is_member(env.global(t.KNOWN_OS), token_lower)) return tokens.put(Key::os, token_lower);
    if (is_member(env.global(t.KNOWN_PLATFORMS), token_lower))
        return tokens.put(Key::platform, token_lower);
    if (py::object entry = entry_of(env.global(t.PID_TOKENS), token_val)) {
        auto [model, platform, os] = three_of(entry);
        tokens.put(Key::os, os);
        tokens.put(Key::platform, platform);
        tokens.put(Key::model, model);
        return tokens.put(Key::pid, token_val);
    }
    if (const py::dict* form = fixed_form(s, token_lower)) return tokens.put_fixed(*form);
    if (py::object platforms = entry_of(env.global(t.MODEL_TOKENS), token_lower)) {
        tokens.put(Key::os, union_of(t, values_of(t, platforms)));
        tokens.put(Key::platform, keys_in_order(t, platforms));
        return tokens.put(Key::model, token_lower);
    }
    if (py::object oss = entry_of(env.global(t.PLATFORM_TOKENS), token_lower)) {
        tokens.put(Key::os, list_copy(oss));
        return tokens.put(Key::platform, token_lower);
    }
    tokens.put(Key::unknown, token_val);
}

}  // namespace

py::object read_tokens(const Env& env) {
    const Texts& t = texts_of(env);
    py::object pid_tokens = env.global(t.PID_TOKENS);
    if (truthy(pid_tokens) && truthy(env.global(t.TOKEN_HIERARCHY))) return pid_tokens;

    py::object file_name = env.global("PID_TOKENS_FILE");
    py::object file = blocking_call(state_of(env).builtins.attr(t.open), file_name);
    with_file(env, file, [&](const py::object& f) {
        f.attr("readline")();
        py::object reader = env.global("csv").attr("reader")(f);
        // Any sequence makes a row, as `row[0]` in Python code takes one.
        for (py::handle item : py::iter(reader)) {
            py::tuple row = tuple_copy(item);
            if (usable_row(row, reader, file_name)) add_row(env, row);
        }
        return true;
    });
    return env.global(t.PID_TOKENS);
}

// ---- Tokens -------------------------------------------------------------------------------

bool Tokens::has(Key key) const {
    if (returned_) return contains(returned_, name_of(*t_, key));
    return static_cast<bool>(items_[at(key)]);
}

py::object Tokens::operator[](Key key) const {
    if (returned_) return returned_[name_of(*t_, key)];
    if (!items_[at(key)]) raise_error(PyExc_KeyError, name_of(*t_, key));
    return items_[at(key)];
}

// The checks only ever replace a value the dict holds, so its key keeps its place.
void Tokens::set(Key key, const py::object& value) {
    if (returned_) {
        returned_[name_of(*t_, key)] = value;
        return;
    }
    items_[at(key)] = value;
    form_ = nullptr;
}

void Tokens::become_unknown(const py::object& value) {
    returned_ = py::object();
    items_ = {};
    put(Key::unknown, value);
    form_ = nullptr;
}

// A fixed name's items, read from its dict once: the checks read them one by one.
void Tokens::put_fixed(const py::dict& form) {
    for (Key key : {Key::os, Key::platform, Key::model, Key::submodel}) {
        PyObject* value = PyDict_GetItemWithError(form.ptr(), name_of(*t_, key).ptr());  // borrowed
        if (value != nullptr) put(key, py::reinterpret_borrow<py::object>(value));
    }
    form_ = &form;
}

py::object Tokens::object() const {
    if (returned_) return returned_;
    if (form_ != nullptr) return checked<py::dict>(PyDict_Copy(form_->ptr()));
    TokenDict out(*t_);
    for (Key key : {Key::os, Key::platform, Key::model, Key::pid, Key::submodel, Key::unknown}) {
        if (items_[at(key)]) out.put(key, items_[at(key)]);
    }
    return out.dict();
}

// ---- The module's functions ---------------------------------------------------------------

py::object compute_tokens(const Env& env, const py::handle& token_val) {
    const State& s = state_of(env);
    TokenDict tokens(s.text);
    classify_into(env, s, py::reinterpret_borrow<py::object>(token_val), tokens);
    return tokens.dict();
}

Tokens tokens_of(const Env& env, const py::handle& value) {
    const State& s = state_of(env);
    py::object compute = env.global(s.text.compute_tokens);
    if (!is_own(compute, s.own.compute_tokens))
        return Tokens(s.text, blocking_call(compute, value));
    Tokens tokens(s.text);
    classify_into(env, s, py::reinterpret_borrow<py::object>(value), tokens);
    return tokens;
}

}  // namespace kestrun::migrate
