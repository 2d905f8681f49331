// What the module makes once while it loads, for the code that runs per file and per token:
// the names it looks up and the keys and texts it builds, interned, and the module's own
// objects, which the native roads stand in for while the module's attributes still hold them.
// The module's Env shares it (Env::share), so it lives as long as the module's functions.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "native/module.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// The pattern attributes, by name.
inline constexpr const char* kPlatformMatch = "PYTHON_PLATFORM_MATCH";
inline constexpr const char* kGazrelMatch = "PYTHON_GAZREL_MATCH";
inline constexpr const char* kAbstractMatch = "PYTHON_ABSTRACT_MATCH";

// Each text once, interned, named after itself.
struct Texts {
    // Module attributes read at call time.
    Global compute_tokens{"compute_tokens"}, KNOWN_OS{"KNOWN_OS"},
        KNOWN_PLATFORMS{"KNOWN_PLATFORMS"}, PID_TOKENS{"PID_TOKENS"}, MODEL_TOKENS{"MODEL_TOKENS"},
        PLATFORM_TOKENS{"PLATFORM_TOKENS"}, TOKEN_HIERARCHY{"TOKEN_HIERARCHY"},
        TOKEN_ORDER{"TOKEN_ORDER"}, Loader{"Loader"}, yaml{"yaml"}, logger{"logger"},
        PYTHON_PLATFORM_MATCH{kPlatformMatch}, PYTHON_GAZREL_MATCH{kGazrelMatch},
        PYTHON_ABSTRACT_MATCH{kAbstractMatch};
    // The token dict's keys, the fixed token values and the texts the classification compares.
    py::str os = interned("os"), platform = interned("platform"), model = interned("model"),
            pid = interned("pid"), submodel = interned("submodel"), unknown = interned("unknown"),
            ardola = interned("ardola"), wox7k = interned("wox7k"), w7155ap = interned("w7155ap"),
            w7755 = interned("w7755"), w7755cl = interned("w7755cl"), w7755l = interned("w7755l"),
            gazrel = interned("gazrel"), ap = interned("ap"), tanvo_ap = interned("tanvo_ap"),
            w7755_cl = interned("w7755_cl"), w7755_l = interned("w7755_l");
    // Keys of the documents and texts of the checks.
    py::str groups = interned("groups"), platforms = interned("platforms"),
            devices = interned("devices"), unknown_os = interned("unknown_os"),
            true_word = interned("True"), false_word = interned("False"), quotes = interned("\"'"),
            read_mode = interned("r");
    // The file names discovery sorts by.
    py::str yaml_ending = interned(".yaml"), yml_ending = interned(".yml"),
            py_ending = interned(".py"), init_file = interned("__init__.py");
    // Attributes and methods of the objects the checks handle.
    py::str lower = interned("lower"), get = interned("get"), keys = interned("keys"),
            values = interned("values"), union_ = interned("union"), put = interned("put"),
            load = interned("load"), SafeLoader = interned("SafeLoader"), seek = interned("seek"),
            open = interned("open"), close = interned("close"), readlines = interned("readlines"),
            findall = interned("findall"), search = interned("search"), group = interned("group"),
            strip = interned("strip"), startswith = interned("startswith"),
            exception = interned("exception"), exc_info = interned("exc_info"),
            path = interned("path"), join = interned("join"), dirname = interned("dirname"),
            basename = interned("basename"), sep = interned("sep"), count = interned("count"),
            isfile = interned("isfile"), endswith = interned("endswith"),
            update = interned("update"), token_paths = interned("token_paths"),
            get_parent_tokens = interned("get_parent_tokens"),
            declare_func = interned("declare_func"), declare_package = interned("declare_package"),
            name = interned("name"), utf_8 = interned("utf-8");
};

// The module's own objects as its body made them, each by a weak reference: the state lives in
// the module's functions, out of the collector's sight, and must not keep the module alive.
struct Own {
    py::object compute_tokens, platform_match, gazrel_match, abstract_match;
};

// Whether `value` is the object that the weak reference `own` stands for, while it lives.
inline bool is_own(const py::handle& value, const py::object& own) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* referent = nullptr;  // a new reference; null once it died
    if (PyWeakref_GetRef(own.ptr(), &referent) < 0) throw py::error_already_set();
    const bool same = referent != nullptr && referent == value.ptr();
    Py_XDECREF(referent);
    return same;
#else
    PyObject* referent = PyWeakref_GetObject(own.ptr());  // borrowed; None once it died
    return referent != Py_None && referent == value.ptr();
#endif
}

// How open(path, "r") decodes, as far as it is fixed when the interpreter starts, and the
// callables that tell the rest at each open.
struct DefaultEncoding {
    bool utf8_mode = false;              // -X utf8: always UTF-8
    bool warn_default_encoding = false;  // -X warn_default_encoding: open() must warn
    py::object locale_encoding;          // () -> the locale's encoding name
    py::object codec_lookup;             // codecs.lookup
};

// What each part makes for itself while the module loads, in its own file: the lines of the
// checks' messages (checks.cpp), of the package messages (init_check.cpp), and the token dicts
// of the fixed names, which each result copies (tokens.cpp).
struct CheckLines;
struct PackageLines;
struct FixedTokens;
std::shared_ptr<const CheckLines> make_check_lines();
std::shared_ptr<const PackageLines> make_package_lines();
std::shared_ptr<const FixedTokens> make_fixed_tokens(const Texts& t);

struct State {
    Texts text;
    Own own;
    py::module_ builtins;
    DefaultEncoding encoding;
    std::shared_ptr<const CheckLines> check_lines;
    std::shared_ptr<const PackageLines> package_lines;
    std::shared_ptr<const FixedTokens> fixed_tokens;
};

// The state of a module whose body made `own`; the module's Env shares it.
State make_state(Own own);

inline const State& state_of(const Env& env) { return env.shared<State>(); }
inline const Texts& texts_of(const Env& env) { return state_of(env).text; }

// Whether the module attribute `name` still holds `own`, the object a native road stands in
// for; a replacement is honoured through its own methods. An identity test: measured against
// testing a pattern's type, text and flags, it costs 0.13 us where that costs 2.0 us.
inline bool still_own(const Env& env, const Global& name, const py::object& own) {
    return is_own(env.global(name), own);
}

}  // namespace kestrun::migrate
