#include "checks.hpp"

#include <optional>
#include <string>

#include "module_state.hpp"
#include "objects.hpp"
#include "python_matcher.hpp"
#include "source_text.hpp"
#include "tokens.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

struct CheckLines {
    Template yaml_header{"{}:"}, not_loaded{"{}: Could not load yaml file"},
        group_change{"    groups.{}.platforms: {} -> {}"},
        group_unknown{"    groups.{}.platforms: Ensure {} is a valid platform"},
        device_change{"    devices.{}.platform: {} -> {}"},
        device_model_change{"    devices.{}.model: {} -> {}"},
        device_model{"    devices.{}.model: {}"}, device_pid{"    devices.{}.pid: {}"},
        device_unknown{"    devices.{}.platform: Ensure {} is a valid {} platform"},
        platform_change{"    line {}: {} -> {}{}"},
        platform_unknown{"    line {}: Please ensure \"{}\" is a valid platform"};
    py::str or_pid{"\n      or platform -> pid"}, or_submodel{"\n      or platform -> submodel"},
        or_model{"\n      or platform -> model"}, no_continuation{""},
        variable_references{
            "    Please ensure references to platform are being assigned/compared with correct "
            "variable values"},
        retired_os{
            "    os='gazrel', platform='ap' has been updated to os='ardola', platform='wox7k', "
            "model='w7155ap'"};
};

std::shared_ptr<const CheckLines> make_check_lines() { return std::make_shared<CheckLines>(); }

namespace {

const CheckLines& lines_of(const Env& env) { return *state_of(env).check_lines; }

// header, "\n", the lines joined by "\n", "\n": the one message of a file.
void put_message(const Texts& t, const py::handle& msg_queue, const py::str& header,
                 py::list& lines) {
    lines.insert(0, header);
    lines.append(py::str());
    blocking_call(msg_queue.attr(t.put), joined("\n", lines));
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---- check_yaml ---------------------------------------------------------------------------

// The document, or an Exception for "Could not load yaml file". The toolkit loader may
// stop after reading part or all of the file, so the fallback reads it again from the start.
py::object load_yaml(const Env& env, const py::handle& file_path) {
    const Texts& t = texts_of(env);
    return with_file(env, open_text(env, file_path), [&](const py::object& f) -> py::object {
        try {
            return blocking_call(blocking_call(env.global(t.Loader)).attr(t.load), f);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            blocking_call(f.attr(t.seek), 0);
            py::object yaml = env.global(t.yaml);
            return blocking_call_with(yaml.attr(t.load), py::make_tuple(f),
                                      dict_of({{t.Loader.name(), yaml.attr(t.SafeLoader)}}));
        }
    });
}

void check_groups(const Env& env, const py::object& data, py::list& problems) {
    const Texts& t = texts_of(env);
    const CheckLines& line = lines_of(env);
    for (py::handle item : items_of(mapping_get(data, t.groups, py::dict(), t.get))) {
        auto [group_name, group_data] = unpack<2>(item);
        py::object platforms = mapping_get(group_data, t.platforms, py::list(), t.get);
        if (!PyList_Check(platforms.ptr())) continue;
        for (py::handle platform : list_copy(platforms)) {
            Tokens tokens = tokens_of(env, platform);
            if (tokens.has(Key::platform)) {
                py::object new_platform = tokens[Key::platform];
                if (equal(new_platform, platform)) continue;
                if (PyList_Check(new_platform.ptr())) new_platform = joined(" or ", new_platform);
                problems.append(line.group_change(group_name, platform, new_platform));
            } else if (tokens.has(Key::unknown)) {
                problems.append(line.group_unknown(group_name, platform));
            }
        }
    }
}

// The platforms that the token table lists under `os_`, in order.
py::list platforms_under_os(const Env& env, const py::object& platforms, const py::object& os_) {
    const Texts& t = texts_of(env);
    py::list kept;
    for (py::handle x : list_copy(platforms)) {
        py::object known = mapping_get(env.global(t.TOKEN_HIERARCHY), os_, py::dict(), t.get);
        if (contains(known, x)) kept.append(x);
    }
    return kept;
}

void check_device(const Env& env, const py::object& device, const py::object& device_data,
                  py::list& problems) {
    const Texts& t = texts_of(env);
    const CheckLines& line = lines_of(env);
    py::object os_ = mapping_get(device_data, t.os, t.unknown_os, t.get);
    py::object platform = mapping_get(device_data, t.platform, py::none(), t.get);
    if (!truthy(platform)) return;
    Tokens tokens = tokens_of(env, platform);

    if (tokens.has(Key::platform) && !equal(tokens[Key::platform], platform)) {
        py::object new_platform = tokens[Key::platform];
        if (PyList_Check(new_platform.ptr())) {
            py::list narrowed = platforms_under_os(env, new_platform, os_);
            tokens.set(Key::platform, narrowed);
            new_platform = joined(" or ", narrowed);
        }
        if (truthy(new_platform)) {
            problems.append(line.device_change(device, platform, new_platform));
        } else {
            tokens.become_unknown(platform);
        }
    }
    if (tokens.has(Key::model)) {
        py::object model = mapping_get(device_data, t.model, py::none(), t.get);
        if (truthy(model))
            problems.append(line.device_model_change(device, model, tokens[Key::model]));
        else
            problems.append(line.device_model(device, tokens[Key::model]));
    }
    if (tokens.has(Key::submodel))
        problems.append(line.device_model(device, tokens[Key::submodel]));
    if (tokens.has(Key::pid)) problems.append(line.device_pid(device, tokens[Key::pid]));
    if (tokens.has(Key::unknown))
        problems.append(line.device_unknown(device, tokens[Key::unknown], os_));
}

// ---- check_python -------------------------------------------------------------------------

struct PythonFindings {
    py::list suggestions;
    bool var_platform_refs = false;
    bool refs_gazrel = false;
};

// The suggestion for one quoted platform value, its quotes already stripped.
void suggest_for_quoted(const Env& env, PythonFindings& found, std::size_t line,
                        const py::object& value) {
    const CheckLines& lines = lines_of(env);
    Tokens tokens = tokens_of(env, value);
    if (tokens.has(Key::platform) && !equal(tokens[Key::platform], value)) {
        py::object new_platform = tokens[Key::platform];
        if (PyList_Check(new_platform.ptr())) new_platform = joined(" or ", new_platform);
        const py::str& continuation = tokens.has(Key::pid)        ? lines.or_pid
                                      : tokens.has(Key::submodel) ? lines.or_submodel
                                      : tokens.has(Key::model)    ? lines.or_model
                                                                  : lines.no_continuation;
        found.suggestions.append(
            lines.platform_change(py::int_(line), value, new_platform, continuation));
    }
    if (tokens.has(Key::unknown))
        found.suggestions.append(lines.platform_unknown(py::int_(line), tokens[Key::unknown]));
}

// The native read and scan, while both patterns are the module's own; nothing when the
// patterns' road must run.
std::optional<SourceScan> native_scan(const Env& env, const py::object& file_path) {
    const State& s = state_of(env);
    if (!still_own(env, s.text.PYTHON_PLATFORM_MATCH, s.own.platform_match) ||
        !still_own(env, s.text.PYTHON_GAZREL_MATCH, s.own.gazrel_match))
        return std::nullopt;
    return scan_natively(env, file_path, scan_python_source);
}

void collect_native(const Env& env, const SourceScan& scan, PythonFindings& found) {
    for (const auto& q : scan.quoted) {
        suggest_for_quoted(env, found, q.line,
                           checked(PyUnicode_DecodeUTF8(
                               q.value.data(), static_cast<Py_ssize_t>(q.value.size()), "strict")));
    }
    found.var_platform_refs = scan.var_platform_refs;
    found.refs_gazrel = scan.refs_gazrel;
}

// The same through the module's pattern attributes and Python's own text reading.
void collect_with_re(const Env& env, const py::object& file_path, PythonFindings& found) {
    const Texts& t = texts_of(env);
    const py::tuple quotes = py::make_tuple("\"", "'");
    std::size_t number = 0;
    for (py::handle line : read_lines(env, file_path)) {
        ++number;
        py::object pattern = env.global(t.PYTHON_PLATFORM_MATCH);
        for (py::handle value : list_copy(blocking_call(pattern.attr(t.findall), line))) {
            if (truthy(value.attr(t.startswith)(quotes))) {
                suggest_for_quoted(env, found, number, value.attr(t.strip)(t.quotes));
            } else if (!equal(value, t.true_word) && !equal(value, t.false_word)) {
                found.var_platform_refs = true;
            }
        }
        pattern = env.global(t.PYTHON_GAZREL_MATCH);
        if (!blocking_call(pattern.attr(t.search), line).is_none()) found.refs_gazrel = true;
    }
}

}  // namespace

const char kCheckYamlDoc[] =
    "Search a YAML clean file or testbed file for platform values that might need to be "
    "converted from model";

void check_yaml(const Env& env, const py::object& /*self*/, const py::object& file_path,
                const py::object& msg_queue) {
    const Texts& t = texts_of(env);
    py::object data;
    try {
        data = load_yaml(env, file_path);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        blocking_call(msg_queue.attr(t.put), lines_of(env).not_loaded(file_path));
        return;
    }
    if (!PyDict_Check(data.ptr())) data = py::dict();

    py::list problems;
    check_groups(env, data, problems);
    for (py::handle item : items_of(mapping_get(data, t.devices, py::dict(), t.get))) {
        auto [device, device_data] = unpack<2>(item);
        if (PyDict_Check(device_data.ptr())) check_device(env, device, device_data, problems);
    }
    if (!problems.empty())
        put_message(t, msg_queue, lines_of(env).yaml_header(file_path), problems);
}

const char kCheckPythonDoc[] =
    "Parse a Python file to search for any model strings given as platforms";

void check_python(const Env& env, const py::object& /*self*/, const py::object& file_path,
                  const py::object& msg_queue) {
    PythonFindings found;
    if (auto scan = native_scan(env, file_path))
        collect_native(env, *scan, found);
    else
        collect_with_re(env, file_path, found);

    const CheckLines& lines = lines_of(env);
    if (found.var_platform_refs) found.suggestions.append(lines.variable_references);
    if (found.refs_gazrel) found.suggestions.append(lines.retired_os);
    if (!found.suggestions.empty())
        put_message(texts_of(env), msg_queue, text_of(file_path), found.suggestions);
}

}  // namespace kestrun::migrate
