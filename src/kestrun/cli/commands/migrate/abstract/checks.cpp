#include "checks.hpp"

#include <optional>
#include <string>

#include "python_matcher.hpp"
#include "source_text.hpp"

namespace py = pybind11;

namespace kestrun::migrate {

using namespace native;

namespace {

// What a check reads: the module, and the token dict's keys, made once per file rather than
// once per test.
struct Context {
    const Env& env;
    py::str platform{"platform"}, unknown{"unknown"}, model{"model"}, pid{"pid"},
        submodel{"submodel"};

    py::object compute_tokens(const py::handle& value) const {
        return env.global("compute_tokens")(value);
    }
};

py::str joined(const char* separator, const py::handle& items) {
    return checked<py::str>(PyUnicode_Join(py::str(separator).ptr(), items.ptr()));
}

// PyUnicode_FromFormat with each value as an f-string shows it (one %U per value).
template <typename... Values>
py::str format_text(const char* format, const Values&... values) {
    return checked<py::str>(PyUnicode_FromFormat(format, text_of(values).ptr()...));
}

// header, "\n", the lines joined by "\n", "\n": the one message of a file.
void put_message(const py::handle& msg_queue, const py::str& header, const py::list& lines) {
    msg_queue.attr("put")(format_text("%U\n%U\n", header, joined("\n", lines)));
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---- check_yaml ---------------------------------------------------------------------------

// The document, or an Exception for "Could not load yaml file". The toolkit loader may
// stop after reading part or all of the file, so the fallback reads it again from the start.
py::object load_yaml(const Context& c, const py::handle& file_path) {
    return with_file(open_text(file_path), [&](const py::object& f) -> py::object {
        try {
            return c.env.global("Loader")().attr("load")(f);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            f.attr("seek")(0);
            py::object yaml = c.env.global("yaml");
            return yaml.attr("load")(f, py::arg("Loader") = yaml.attr("SafeLoader"));
        }
    });
}

void check_groups(const Context& c, const py::object& data, py::list& problems) {
    py::object groups = data.attr("get")("groups", py::dict());
    for (py::handle item : groups.attr("items")()) {
        auto [group_name, group_data] = native::unpack<2>(item);
        py::object platforms = group_data.attr("get")("platforms", py::list());
        if (!PyList_Check(platforms.ptr())) continue;
        for (py::handle platform : platforms) {
            py::object tokens = c.compute_tokens(platform);
            if (contains(tokens, c.platform)) {
                py::object new_platform = tokens[c.platform];
                if (equal(new_platform, platform)) continue;
                if (PyList_Check(new_platform.ptr())) new_platform = joined(" or ", new_platform);
                problems.append(format_text("    groups.%U.platforms: %U -> %U", group_name,
                                            platform, new_platform));
            } else if (contains(tokens, c.unknown)) {
                problems.append(
                    format_text("    groups.%U.platforms: Ensure %U is a valid platform",
                                group_name, platform));
            }
        }
    }
}

// The platforms that the token table lists under `os_`, in order.
py::list platforms_under_os(const Context& c, const py::object& platforms, const py::object& os_) {
    py::list kept;
    for (py::handle x : platforms) {
        py::object known = c.env.global("TOKEN_HIERARCHY").attr("get")(os_, py::dict());
        if (contains(known, x)) kept.append(x);
    }
    return kept;
}

void check_device(const Context& c, const py::object& device, const py::object& device_data,
                  py::list& problems) {
    py::object os_ = device_data.attr("get")("os", "unknown_os");
    py::object platform = device_data.attr("get")("platform", py::none());
    if (!truthy(platform)) return;
    py::object tokens = c.compute_tokens(platform);

    if (contains(tokens, c.platform) && !equal(tokens[c.platform], platform)) {
        py::object new_platform = tokens[c.platform];
        if (PyList_Check(new_platform.ptr())) {
            py::list narrowed = platforms_under_os(c, new_platform, os_);
            tokens[c.platform] = narrowed;
            new_platform = joined(" or ", narrowed);
        }
        if (truthy(new_platform)) {
            problems.append(
                format_text("    devices.%U.platform: %U -> %U", device, platform, new_platform));
        } else {
            tokens = py::dict(py::arg("unknown") = platform);
        }
    }
    if (contains(tokens, c.model)) {
        py::object model = device_data.attr("get")("model", py::none());
        if (truthy(model))
            problems.append(
                format_text("    devices.%U.model: %U -> %U", device, model, tokens[c.model]));
        else
            problems.append(format_text("    devices.%U.model: %U", device, tokens[c.model]));
    }
    if (contains(tokens, c.submodel))
        problems.append(format_text("    devices.%U.model: %U", device, tokens[c.submodel]));
    if (contains(tokens, c.pid))
        problems.append(format_text("    devices.%U.pid: %U", device, tokens[c.pid]));
    if (contains(tokens, c.unknown))
        problems.append(format_text("    devices.%U.platform: Ensure %U is a valid %U platform",
                                    device, tokens[c.unknown], os_));
}

// ---- check_python -------------------------------------------------------------------------

struct PythonFindings {
    py::list suggestions;
    bool var_platform_refs = false;
    bool refs_gazrel = false;
};

// The suggestion for one quoted platform value, its quotes already stripped.
void suggest_for_quoted(const Context& c, PythonFindings& found, std::size_t line,
                        const py::object& value) {
    py::object tokens = c.compute_tokens(value);
    if (contains(tokens, c.platform) && !equal(tokens[c.platform], value)) {
        py::object new_platform = tokens[c.platform];
        if (PyList_Check(new_platform.ptr())) new_platform = joined(" or ", new_platform);
        const char* continuation = contains(tokens, c.pid) ? "\n      or platform -> pid"
                                   : contains(tokens, c.submodel)
                                       ? "\n      or platform -> submodel"
                                   : contains(tokens, c.model) ? "\n      or platform -> model"
                                                               : "";
        found.suggestions.append(format_text("    line %U: %U -> %U%U", py::int_(line), value,
                                             new_platform, py::str(continuation)));
    }
    if (contains(tokens, c.unknown))
        found.suggestions.append(
            format_text("    line %U: Please ensure \"%U\" is a valid platform", py::int_(line),
                        tokens[c.unknown]));
}

// The native read and scan, while both patterns are the module's own; nothing when the
// patterns' road must run.
std::optional<SourceScan> native_scan(const Context& c, const py::object& file_path) {
    if (!is_own_pattern(c.env, "PYTHON_PLATFORM_MATCH") ||
        !is_own_pattern(c.env, "PYTHON_GAZREL_MATCH"))
        return std::nullopt;
    return scan_natively(file_path, scan_python_source);
}

void collect_native(const Context& c, const SourceScan& scan, PythonFindings& found) {
    for (const auto& q : scan.quoted) {
        suggest_for_quoted(c, found, q.line,
                           checked(PyUnicode_DecodeUTF8(
                               q.value.data(), static_cast<Py_ssize_t>(q.value.size()), "strict")));
    }
    found.var_platform_refs = scan.var_platform_refs;
    found.refs_gazrel = scan.refs_gazrel;
}

// The same through the module's pattern attributes and Python's own text reading.
void collect_with_re(const Context& c, const py::object& file_path, PythonFindings& found) {
    const py::str true_word("True"), false_word("False");
    std::size_t number = 0;
    for (py::handle line : read_lines(file_path)) {
        ++number;
        for (py::handle value : c.env.global("PYTHON_PLATFORM_MATCH").attr("findall")(line)) {
            if (truthy(value.attr("startswith")(py::make_tuple("\"", "'")))) {
                suggest_for_quoted(c, found, number, value.attr("strip")("\"'"));
            } else if (!equal(value, true_word) && !equal(value, false_word)) {
                found.var_platform_refs = true;
            }
        }
        if (!c.env.global("PYTHON_GAZREL_MATCH").attr("search")(line).is_none())
            found.refs_gazrel = true;
    }
}

}  // namespace

void check_yaml(const Env& env, const py::object& /*self*/, const py::object& file_path,
                const py::object& msg_queue) {
    Context c{env};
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
        auto [device, device_data] = native::unpack<2>(item);
        if (PyDict_Check(device_data.ptr())) check_device(c, device, device_data, problems);
    }
    if (!problems.empty()) put_message(msg_queue, format_text("%U:", file_path), problems);
}

void check_python(const Env& env, const py::object& /*self*/, const py::object& file_path,
                  const py::object& msg_queue) {
    Context c{env};
    PythonFindings found;
    if (auto scan = native_scan(c, file_path))
        collect_native(c, *scan, found);
    else
        collect_with_re(c, file_path, found);

    if (found.var_platform_refs)
        found.suggestions.append(
            py::str("    Please ensure references to platform are being assigned/compared with "
                    "correct variable values"));
    if (found.refs_gazrel)
        found.suggestions.append(
            py::str("    os='gazrel', platform='ap' has been updated to os='ardola', "
                    "platform='wox7k', model='w7155ap'"));
    if (!found.suggestions.empty()) put_message(msg_queue, text_of(file_path), found.suggestions);
}

}  // namespace kestrun::migrate
