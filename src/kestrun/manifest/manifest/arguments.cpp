// The manifest argument grammar: manifest arguments and pass-through tokens meet in one
// 'internal' dict (name -> value, insertion order kept) that is written out as one
// command-line text.
//
// Value shapes of the internal dict:
//   True / False / None     flag given / switched off / left out
//   "*N"                    single-dash flag given N times (a star count)
//   [v, ...]                one option with several values
//   [[v, ...], ...]         the nested form: the option repeated once per value of the first item
//   anything else           one option with one value
#include "arguments.hpp"

#include <optional>
#include <string_view>

namespace kestrun::manifest {
using namespace kestrun::native;

namespace {

// A record of the module logger, read at call time as the functions of a Python module read it.
void log_record(const Env& env, const char* level, const char* format, const py::handle& arg) {
    env.global("logger").attr(level)(py::str(format).format(arg));
}

bool is_text(const py::handle& v) { return PyUnicode_Check(v.ptr()); }
bool is_list(const py::handle& v) { return PyList_Check(v.ptr()); }
bool is_bool(const py::handle& v) { return PyBool_Check(v.ptr()); }

bool is_nested(const py::handle& v) {
    return is_list(v) && PyList_GET_SIZE(v.ptr()) > 0 && PyList_Check(PyList_GET_ITEM(v.ptr(), 0));
}

bool starts_with(const py::handle& text, const char* prefix) {
    Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

py::str rest_after(const py::handle& text, Py_ssize_t start) {
    return checked<py::str>(PyUnicode_Substring(text.ptr(), start, PY_SSIZE_T_MAX));
}

// The whole number after the star of a text that starts with "*", read as int() reads text
// (blanks, sign, underscores); none when the rest is not one.
std::optional<py::object> star_number(const py::handle& text) {
    PyObject* n = PyLong_FromUnicodeObject(rest_after(text, 1).ptr(), 10);
    if (n != nullptr) return py::reinterpret_steal<py::object>(n);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

bool starts_with_star(const py::handle& v) { return is_text(v) && starts_with(v, "*"); }

std::optional<py::object> star_count(const py::handle& v) {
    if (!starts_with_star(v) || PyUnicode_GetLength(v.ptr()) < 2) return std::nullopt;
    return star_number(v);
}

// The first item of the nested form, held: copying it may run its __iter__, which can drop
// it from the outer list.
py::list first_item(const py::handle& nested) {
    return py::reinterpret_borrow<py::list>(PyList_GET_ITEM(nested.ptr(), 0));
}

// The values an option stands for, as a new list: those of the nested form's first item, those
// of a plain list, or the one value.
py::list values_of(const py::handle& v) {
    if (is_nested(v)) return list_copy(first_item(v));
    if (is_list(v)) return list_copy(v);
    return list_of(v);
}

// ---------------------------------------------------------------------------------------
// normalize_arguments

// A name given again becomes the nested form holding all its values in order. The inner list
// is always a new one, so the manifest's own lists are never changed.
void merge_argument(py::dict& out, py::dict& repeated, const py::handle& name,
                    const py::handle& value) {
    if (!out.contains(name)) {
        out[name] = value;
    } else if (repeated.contains(name)) {
        py::list inner = repeated[name];
        for (const py::handle& v : values_of(value)) inner.append(v);
    } else {
        py::list inner = values_of(out[name]);
        for (const py::handle& v : values_of(value)) inner.append(v);
        out[name] = list_of(inner);
        repeated[name] = inner;
    }
}

}  // namespace

const char kNormalizeArgumentsDoc[] =
    "Turn the manifest's arguments (a list of single-key mappings and plain items, or a\n"
    "mapping) into the 'internal' dict structure and the list of plain items to append.\n"
    "A mapping is returned as it is.";
py::tuple normalize_arguments(const Env& env, const py::object& arguments) {
    log_record(env, "debug", "Normalizing arguments {}", arguments);
    py::dict out;
    py::list appends;
    if (is_list(arguments)) {
        py::dict repeated;
        for (const py::handle& item : arguments) {
            if (!PyDict_Check(item.ptr())) {
                appends.append(item);
                continue;
            }
            for (const py::handle entry : item.attr("items")()) {
                auto [name, value] = unpack<2>(entry);
                merge_argument(out, repeated, name, value);
            }
        }
        return py::make_tuple(out, appends);
    }
    if (PyDict_Check(arguments.ptr())) return py::make_tuple(arguments, appends);
    log_record(env, "error", "Unsupported arguments, got type {} but expected a dictionary or list",
               py::type::of(arguments));
    return py::make_tuple(out, appends);
}

// ---------------------------------------------------------------------------------------
// parse_cli_args

namespace {

struct CliParser {
    const Env& env;
    py::dict out;
    py::object current = py::none();
    bool multi_meta_flag = true;

    std::optional<py::object> lookup(const py::handle& name) {
        PyObject* c = PyDict_GetItemWithError(out.ptr(), name.ptr());  // borrowed
        if (c != nullptr) return py::reinterpret_borrow<py::object>(c);
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }

    void long_option(const py::str& name) {
        auto found = lookup(name);
        if (!found) {
            out[name] = py::bool_(true);
            return;
        }
        py::object value = *found;
        if (multi_meta_flag && PyUnicode_CompareWithASCIIString(name.ptr(), "meta") == 0) {
            multi_meta_flag = false;
            // Values given after the first --meta count as separate repetitions too.
            if (!is_nested(value)) {
                out[name] = list_of(is_list(value) ? value : list_of(value));
            }
            return;
        }
        // Once nested, further repetitions just add values to the first item.
        if (is_nested(value)) return;
        out[name] = list_of(value);
    }

    void single_dash_option(const py::object& name) {
        auto found = lookup(name);
        if (!found) {
            out[name] = py::bool_(true);
            return;
        }
        py::object value = *found;
        if (starts_with_star(value)) {
            // A text such as a pattern that only looks like a count stays a plain value.
            if (auto n = star_number(value)) {
                py::object next = checked(PyNumber_Add(n->ptr(), py::int_(1).ptr()));
                out[name] = py::str("*{}").format(next);
            }
        } else if (is_text(value) || is_nested(value)) {
            return;
        } else if (is_bool(value)) {
            out[name] = py::str("*2");
        } else {
            out[name] = list_of(value);
        }
    }

    void skip(const py::handle& token) {
        log_record(env, "debug", "Manifest CLI parser skipping argument {}", token);
    }

    void value_token(const py::object& token) {
        // No current option, the empty name after a bare "--", and a counted flag (which
        // stands for repetitions, not for a value) take no value.
        auto found = current.is_none() ? std::nullopt : lookup(current);
        if (!found) return skip(token);
        py::object value = *found;
        if (is_bool(value)) {
            out[current] = token;
        } else if (is_nested(value)) {
            first_item(value).append(token);
        } else if (is_list(value)) {
            py::reinterpret_borrow<py::list>(value).append(token);
        } else if (star_count(value)) {
            skip(token);
        } else {
            py::list pair;
            pair.append(value);
            pair.append(token);
            out[current] = pair;
        }
    }

    void token(const py::handle& t) {
        if (!is_text(t)) {
            raise_error(PyExc_TypeError,
                        py::str("CLI arguments must be texts, got {!r}").format(t));
        }
        py::object tok = py::reinterpret_borrow<py::object>(t);
        if (starts_with(tok, "--")) {
            py::str name = rest_after(tok, 2);
            current = name;
            if (PyUnicode_GetLength(name.ptr()) > 0) long_option(name);
        } else if (starts_with(tok, "-") && !contains(tok, py::str(" "))) {
            current = tok;
            single_dash_option(tok);
        } else {
            value_token(tok);
        }
    }
};

}  // namespace

const char kParseCliArgsDoc[] =
    "Parse the pass-through command-line arguments into the 'internal' dict structure.\n"
    "--name and -n start an option; the tokens after it are its values. --meta may be\n"
    "repeated, -n given several times counts.";
py::dict parse_cli_args(const Env& env, const py::object& cli_arguments) {
    log_record(env, "debug", "Parsing CLI args {}", cli_arguments);
    CliParser parser{env, py::dict()};
    for (const py::handle token : cli_arguments) parser.token(token);
    return parser.out;
}

// ---------------------------------------------------------------------------------------
// generate_argument_string

namespace {

// Inside double quotes a backslash and a double quote are the only characters that both a
// shell and shlex treat specially, so escaping them keeps every value one literal word.
py::str double_quoted(const py::handle& value) {
    py::str text = py::str(value).attr("replace")("\\", "\\\\").attr("replace")("\"", "\\\"");
    return py::str("\"{}\"").format(text);
}

bool shell_safe(Py_UCS4 ch) {
    constexpr std::string_view kPunctuation = "_@%+=:,./-";
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           (ch < 128 && kPunctuation.find(static_cast<char>(ch)) != std::string_view::npos);
}

bool shell_safe(const py::str& text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!shell_safe(PyUnicode_ReadChar(text.ptr(), i))) return false;
    }
    return true;
}

// The name as written: two dashes in front unless it has a dash; quoted only when it holds
// characters that would split it or change its meaning.
py::str option_string(const py::handle& name) {
    py::str text(name);
    if (PyUnicode_GetLength(text.ptr()) == 0) {
        raise_error(PyExc_ValueError, "Argument names may not be empty");
    }
    py::str opt = starts_with(text, "-") ? text : py::str("--{}").format(text);
    return shell_safe(opt) ? opt : double_quoted(opt);
}

void write_argument(py::list& pieces, const py::handle& name, const py::handle& value) {
    if (value.is_none()) return;
    py::str opt = option_string(name);
    py::str flag = py::str(" {}").format(opt);
    if (is_bool(value)) {
        if (value.ptr() == Py_True) pieces.append(flag);
    } else if (is_nested(value)) {
        for (const py::handle& v : value[py::int_(0)]) {
            pieces.append(py::str("{} {}").format(flag, double_quoted(v)));
        }
    } else if (is_list(value)) {
        if (PyList_GET_SIZE(value.ptr()) == 0) return;
        py::list quoted;
        for (const py::handle& v : value) quoted.append(double_quoted(v));
        pieces.append(py::str("{} {}").format(flag, joined(" ", quoted)));
    } else if (auto n = star_count(value)) {
        if (!checked_bool(PyObject_RichCompareBool(n->ptr(), py::int_(0).ptr(), Py_GT))) return;
        Py_ssize_t times = PyLong_AsSsize_t(n->ptr());
        if (times == -1 && PyErr_Occurred()) throw py::error_already_set();
        pieces.append(checked(PySequence_Repeat(flag.ptr(), times)));
    } else {
        pieces.append(py::str("{} {}").format(flag, double_quoted(value)));
    }
}

}  // namespace

const char kGenerateArgumentStringDoc[] =
    "Write the 'internal' dict structure out as one command-line text; every argument\n"
    "starts with a blank.";
py::str generate_argument_string(const py::object& script_arguments) {
    py::list pieces;
    for (const py::handle entry : script_arguments.attr("items")()) {
        auto [name, value] = unpack<2>(entry);
        write_argument(pieces, name, value);
    }
    return joined("", pieces);
}

// ---------------------------------------------------------------------------------------
// combine_cli_args_and_script_arguments

namespace {

py::object combined_meta(const py::handle& cli_value, const py::object& script_arguments) {
    py::list collected;
    if (is_list(cli_value)) {
        for (const py::handle& item : cli_value) {
            if (is_list(item)) {
                for (const py::handle& v : item) collected.append(v);
            } else {
                collected.append(item);
            }
        }
    } else {
        collected.append(cli_value);
    }
    py::object manifest_value = script_arguments.attr("get")("meta", py::none());
    if (!manifest_value.is_none()) {
        for (const py::handle& v : values_of(manifest_value)) collected.append(v);
    }
    return list_of(collected);
}

py::object cli_value(const py::handle& value) {
    py::str lowered = py::str(value).attr("lower")();
    if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "true") == 0) return py::bool_(true);
    if (PyUnicode_CompareWithASCIIString(lowered.ptr(), "false") == 0) return py::bool_(false);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

const char kCombineCliArgsAndScriptArgumentsDoc[] =
    "Lay the command-line arguments over the manifest's, both in the 'internal' dict\n"
    "structure: command-line values win, except for meta, whose values are collected from\n"
    "both (command line first). Changes script_arguments and returns it.";
py::object combine_cli_args_and_script_arguments(const py::object& cli_args,
                                                 const py::object& script_arguments) {
    // A copy of the entries: a value's __str__ may change the list that items() handed out.
    for (const py::handle entry : tuple_copy(cli_args.attr("items")())) {
        auto [name, value] = unpack<2>(entry);
        py::object merged = equal(name, py::str("meta")) ? combined_meta(value, script_arguments)
                                                         : cli_value(value);
        if (PyObject_SetItem(script_arguments.ptr(), name.ptr(), merged.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return script_arguments;
}

}  // namespace kestrun::manifest
