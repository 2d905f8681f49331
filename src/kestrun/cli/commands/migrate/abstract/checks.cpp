// check_yaml and check_python: per-file checks run in the command's worker threads.
//
// Both only read module data (token tables, compute_tokens, the patterns, the loaders),
// looked up in the module's namespace when they run, and end with at most one put on
// their queue. Python sources are read and scanned without the GIL while the module's own
// patterns are in place; any other pattern object is honoured through `re`.
#include "checks.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "native/pyclass.hpp"
#include "python_matcher.hpp"
#include "source_text.hpp"
#include "with_file.hpp"

namespace py = pybind11;

namespace kestrun::migrate {

namespace {

// From this size on a Python source is read and scanned without the GIL.
constexpr off_t kReleaseGilBytes = 256 * 1024;

using native::global;
using native::truthy;

// What a check reads: the module's namespace, and the token dict's keys, made once per
// method rather than once per test.
struct Context {
    py::dict g;
    py::str platform{"platform"}, unknown{"unknown"}, model{"model"}, pid{"pid"},
        submodel{"submodel"};
};

// f"{value}"
py::str text_of(const py::handle& value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str joined(const char* separator, const py::handle& items) {
    PyObject* s = PyUnicode_Join(py::str(separator).ptr(), items.ptr());
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// PyUnicode_FromFormat with each value as an f-string shows it (one %U per value).
template <typename... Values>
py::str format_text(const char* format, const Values&... values) {
    PyObject* s = PyUnicode_FromFormat(format, text_of(values).ptr()...);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool has_key(const py::handle& mapping, const py::str& key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool not_equal(const py::handle& a, const py::handle& b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// header, "\n", the lines joined by "\n", "\n": the one message of a file.
void put_message(const py::handle& msg_queue, const py::str& header, const py::list& lines) {
    msg_queue.attr("put")(format_text("%U\n%U\n", header, joined("\n", lines)));
}

py::object open_text(const py::handle& file_path) {
    return py::module_::import("builtins").attr("open")(file_path, "r");
}

// `for a, b in items`: the pair of one item.
std::pair<py::object, py::object> unpack_pair(const py::handle& item) {
    py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
    if (!pair) throw py::error_already_set();
    if (pair.size() != 2) {
        PyErr_Format(PyExc_ValueError, "%s values to unpack (expected 2)",
                     pair.size() < 2 ? "not enough" : "too many");
        throw py::error_already_set();
    }
    return {pair[0], pair[1]};
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---- check_yaml ---------------------------------------------------------------------

// The document, or an Exception for "Could not load yaml file". The toolkit loader may
// stop after reading part or all of the file, so the fallback reads it again from the start.
py::object load_yaml(const Context& c, const py::handle& file_path) {
    return with_file(open_text(file_path), [&](const py::object& f) -> py::object {
        try {
            return global(c.g, "Loader")().attr("load")(f);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            f.attr("seek")(0);
            py::object yaml = global(c.g, "yaml");
            return yaml.attr("load")(f, py::arg("Loader") = yaml.attr("SafeLoader"));
        }
    });
}

py::object compute_tokens(const Context& c, const py::handle& value) {
    return global(c.g, "compute_tokens")(value);
}

void check_groups(const Context& c, const py::object& data, py::list& problems) {
    py::object groups = data.attr("get")("groups", py::dict());
    for (py::handle item : groups.attr("items")()) {
        auto [group_name, group_data] = unpack_pair(item);
        py::object platforms = group_data.attr("get")("platforms", py::list());
        if (!PyList_Check(platforms.ptr())) continue;
        for (py::handle platform : platforms) {
            py::object tokens = compute_tokens(c, platform);
            if (has_key(tokens, c.platform)) {
                py::object new_platform = tokens[c.platform];
                if (!not_equal(new_platform, platform)) continue;
                if (PyList_Check(new_platform.ptr())) new_platform = joined(" or ", new_platform);
                problems.append(format_text("    groups.%U.platforms: %U -> %U", group_name, platform,
                                            new_platform));
            } else if (has_key(tokens, c.unknown)) {
                problems.append(format_text("    groups.%U.platforms: Ensure %U is a valid platform",
                                            group_name, platform));
            }
        }
    }
}

// The platforms that the token table lists under `os_`, in order.
py::list platforms_under_os(const Context& c, const py::object& platforms,
                            const py::object& os_) {
    py::list kept;
    for (py::handle x : platforms) {
        py::object known = global(c.g, "TOKEN_HIERARCHY").attr("get")(os_, py::dict());
        int r = PySequence_Contains(known.ptr(), x.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) kept.append(x);
    }
    return kept;
}

void check_device(const Context& c, const py::object& device, const py::object& device_data,
                  py::list& problems) {
    py::object os_ = device_data.attr("get")("os", "unknown_os");
    py::object platform = device_data.attr("get")("platform", py::none());
    if (!truthy(platform)) return;
    py::object tokens = compute_tokens(c, platform);

    if (has_key(tokens, c.platform) && not_equal(tokens[c.platform], platform)) {
        py::object new_platform = tokens[c.platform];
        if (PyList_Check(new_platform.ptr())) {
            py::list narrowed = platforms_under_os(c, new_platform, os_);
            tokens[c.platform] = narrowed;
            new_platform = joined(" or ", narrowed);
        }
        if (truthy(new_platform)) {
            problems.append(format_text("    devices.%U.platform: %U -> %U", device, platform,
                                        new_platform));
        } else {
            tokens = py::dict(py::arg("unknown") = platform);
        }
    }
    if (has_key(tokens, c.model)) {
        py::object model = device_data.attr("get")("model", py::none());
        if (truthy(model))
            problems.append(format_text("    devices.%U.model: %U -> %U", device, model,
                                        tokens[c.model]));
        else
            problems.append(format_text("    devices.%U.model: %U", device, tokens[c.model]));
    }
    if (has_key(tokens, c.submodel))
        problems.append(format_text("    devices.%U.model: %U", device, tokens[c.submodel]));
    if (has_key(tokens, c.pid))
        problems.append(format_text("    devices.%U.pid: %U", device, tokens[c.pid]));
    if (has_key(tokens, c.unknown))
        problems.append(format_text("    devices.%U.platform: Ensure %U is a valid %U platform",
                                    device, tokens[c.unknown], os_));
}

void check_yaml(const Context& c, const py::object& file_path, const py::object& msg_queue) {
    py::object data;
    try {
        data = load_yaml(c, file_path);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        msg_queue.attr("put")(format_text("%U: Could not load yaml file", file_path));
        return;
    }
    if (!PyDict_Check(data.ptr())) data = py::dict();

    py::list problems;
    check_groups(c, data, problems);
    py::object devices = data.attr("get")("devices", py::dict());
    for (py::handle item : devices.attr("items")()) {
        auto [device, device_data] = unpack_pair(item);
        if (PyDict_Check(device_data.ptr())) check_device(c, device, device_data, problems);
    }
    if (!problems.empty()) put_message(msg_queue, format_text("%U:", file_path), problems);
}

// ---- check_python -------------------------------------------------------------------

struct PythonFindings {
    py::list suggestions;
    bool var_platform_refs = false;
    bool refs_gazrel = false;
};

// The suggestion for one quoted platform value, its quotes already stripped.
void suggest_for_quoted(const Context& c, PythonFindings& found, std::size_t line,
                        const py::object& value) {
    py::object tokens = compute_tokens(c, value);
    if (has_key(tokens, c.platform) && not_equal(tokens[c.platform], value)) {
        py::object new_platform = tokens[c.platform];
        if (PyList_Check(new_platform.ptr())) new_platform = joined(" or ", new_platform);
        const char* continuation = has_key(tokens, c.pid)        ? "\n      or platform -> pid"
                                   : has_key(tokens, c.submodel) ? "\n      or platform -> submodel"
                                   : has_key(tokens, c.model)    ? "\n      or platform -> model"
                                                                 : "";
        found.suggestions.append(format_text("    line %U: %U -> %U%U", py::int_(line), value,
                                             new_platform, py::str(continuation)));
    }
    if (has_key(tokens, c.unknown))
        found.suggestions.append(format_text("    line %U: Please ensure \"%U\" is a valid platform",
                                             py::int_(line), tokens[c.unknown]));
}

// Whether `pattern` is what the module compiled: a str pattern of `text`, default flags.
bool is_module_pattern(const py::object& pattern, std::string_view text) {
    py::object pattern_type = py::module_::import("re").attr("Pattern");
    if (!py::type::of(pattern).is(pattern_type)) return false;
    py::object source = pattern.attr("pattern");
    if (!PyUnicode_Check(source.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (std::string_view(utf8, static_cast<std::size_t>(size)) != text) return false;
    py::object flags = pattern.attr("flags");
    return flags.equal(py::module_::import("re").attr("UNICODE"));
}

// The native read and scan; nothing when the Python path must run.
std::optional<SourceScan> scan_natively(const Context& c, const py::object& file_path) {
    if (!is_module_pattern(global(c.g, "PYTHON_PLATFORM_MATCH"), kPlatformPattern) ||
        !is_module_pattern(global(c.g, "PYTHON_GAZREL_MATCH"), kGazrelPattern) ||
        !default_encoding_is_utf8())
        return std::nullopt;
    std::optional<std::string> path = native_path(file_path);
    if (!path) return std::nullopt;
    // Handing the GIL to another thread and taking it back costs more than reading and
    // scanning an ordinary source, so only large files are read without it.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || st.st_size < kReleaseGilBytes)
        return scan_python_file(*path);
    py::gil_scoped_release nogil;
    return scan_python_file(*path);
}

void collect_native(const Context& c, const SourceScan& scan, PythonFindings& found) {
    for (const auto& q : scan.quoted) {
        PyObject* value = PyUnicode_DecodeUTF8(q.value.data(), static_cast<Py_ssize_t>(q.value.size()),
                                               "strict");
        if (value == nullptr) throw py::error_already_set();
        suggest_for_quoted(c, found, q.line, py::reinterpret_steal<py::str>(value));
    }
    found.var_platform_refs = scan.var_platform_refs;
    found.refs_gazrel = scan.refs_gazrel;
}

// The same through the module's pattern attributes and Python's own text reading.
void collect_with_re(const Context& c, const py::object& file_path, PythonFindings& found) {
    py::object lines =
        with_file(open_text(file_path), [](const py::object& f) { return f.attr("readlines")(); });
    const py::str true_word("True"), false_word("False");
    std::size_t number = 0;
    for (py::handle line : lines) {
        ++number;
        for (py::handle value : global(c.g, "PYTHON_PLATFORM_MATCH").attr("findall")(line)) {
            if (truthy(value.attr("startswith")(py::make_tuple("\"", "'")))) {
                suggest_for_quoted(c, found, number, value.attr("strip")("\"'"));
            } else if (not_equal(value, true_word) && not_equal(value, false_word)) {
                found.var_platform_refs = true;
            }
        }
        if (!global(c.g, "PYTHON_GAZREL_MATCH").attr("search")(line).is_none())
            found.refs_gazrel = true;
    }
}

void check_python(const Context& c, const py::object& file_path, const py::object& msg_queue) {
    PythonFindings found;
    if (auto scan = scan_natively(c, file_path))
        collect_native(c, *scan, found);
    else
        collect_with_re(c, file_path, found);

    if (found.var_platform_refs)
        found.suggestions.append(py::str(
            "    Please ensure references to platform are being assigned/compared with correct "
            "variable values"));
    if (found.refs_gazrel)
        found.suggestions.append(py::str(
            "    os='gazrel', platform='ap' has been updated to os='ardola', platform='wox7k', "
            "model='w7155ap'"));
    if (!found.suggestions.empty()) put_message(msg_queue, text_of(file_path), found.suggestions);
}

constexpr const char* kCheckYamlDoc =
    "Search a YAML clean file or testbed file for platform values that might need to be "
    "converted from model";
constexpr const char* kCheckPythonDoc =
    "Parse a Python file to search for any model strings given as platforms";

}  // namespace

py::cpp_function check_yaml_method(const py::dict& globals) {
    return py::cpp_function(
        [c = Context{globals}](py::object /*self*/, py::object file_path, py::object msg_queue) {
            check_yaml(c, file_path, msg_queue);
        },
        py::name("check_yaml"), py::arg("self"), py::arg("file_path"), py::arg("msg_queue"),
        kCheckYamlDoc);
}

py::cpp_function check_python_method(const py::dict& globals) {
    return py::cpp_function(
        [c = Context{globals}](py::object /*self*/, py::object file_path, py::object msg_queue) {
            check_python(c, file_path, msg_queue);
        },
        py::name("check_python"), py::arg("self"), py::arg("file_path"), py::arg("msg_queue"),
        kCheckPythonDoc);
}

}  // namespace kestrun::migrate
