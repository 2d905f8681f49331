#include "tokens.hpp"

#include "source_text.hpp"

namespace kestrun::migrate {

using namespace native;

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
    py::str message = py::str(
                          "{}: the row on line {} has {} field(s); expected pid, os, "
                          "platform, model")
                          .format(file_name, line, fields);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

void add_row(const Env& env, const py::tuple& row) {
    py::object pid = row[0], os = row[1], platform = row[2], model = row[3];

    py::object by_os = setdefault(env.global("TOKEN_HIERARCHY"), os, py::dict());
    py::object by_platform = setdefault(by_os, platform, py::dict());
    setdefault(by_platform, model, py::list()).attr("append")(pid);

    setdefault(env.global("PLATFORM_TOKENS"), platform, py::set()).attr("add")(os);

    py::object model_platforms = setdefault(env.global("MODEL_TOKENS"), model, py::dict());
    setdefault(model_platforms, platform, py::set()).attr("add")(os);

    py::list entry;
    entry.append(model);
    entry.append(platform);
    entry.append(os);
    env.global("PID_TOKENS")[pid] = entry;
}

bool equals_any(const py::object& value, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (equal(value, py::str(text))) return true;
    }
    return false;
}

py::dict fixed_tokens(std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict tokens;
    for (const auto& [key, value] : items) tokens[key] = py::str(value);
    return tokens;
}

py::dict model_tokens(const py::object& platforms_of_model, const py::object& token_lower) {
    py::object oss = py::set();
    for (py::handle os_set : platforms_of_model.attr("values")()) {
        oss = oss.attr("union")(os_set);
    }
    py::dict tokens;
    tokens["os"] = native::list_copy(oss);
    tokens["platform"] = native::list_copy(platforms_of_model.attr("keys")());
    tokens["model"] = token_lower;
    return tokens;
}

}  // namespace

py::object read_tokens(const Env& env) {
    py::object pid_tokens = env.global("PID_TOKENS");
    if (truthy(pid_tokens) && truthy(env.global("TOKEN_HIERARCHY"))) return pid_tokens;

    py::object file_name = env.global("PID_TOKENS_FILE");
    py::object file = py::module_::import("builtins").attr("open")(file_name);
    with_file(file, [&](const py::object& f) {
        f.attr("readline")();
        py::object reader = env.global("csv").attr("reader")(f);
        // Any sequence makes a row, as `row[0]` in Python code takes one.
        for (py::handle item : reader) {
            py::tuple row = native::tuple_copy(item);
            if (usable_row(row, reader, file_name)) add_row(env, row);
        }
        return true;
    });
    return env.global("PID_TOKENS");
}

py::dict compute_tokens(const Env& env, const py::object& token_val) {
    py::object token_lower = token_val.attr("lower")();
    if (contains(env.global("KNOWN_OS"), token_lower)) {
        py::dict tokens;
        tokens["os"] = token_lower;
        return tokens;
    }
    if (contains(env.global("KNOWN_PLATFORMS"), token_lower)) {
        py::dict tokens;
        tokens["platform"] = token_lower;
        return tokens;
    }
    py::object pid_tokens = env.global("PID_TOKENS");
    if (contains(pid_tokens, token_val)) {
        auto [model, platform, os] = native::unpack<3>(pid_tokens[token_val]);
        py::dict tokens;
        tokens["os"] = os;
        tokens["platform"] = platform;
        tokens["model"] = model;
        tokens["pid"] = token_val;
        return tokens;
    }
    if (equals_any(token_lower, {"gazrel", "ap", "tanvo_ap"})) {
        return fixed_tokens({{"os", "ardola"}, {"platform", "wox7k"}, {"model", "w7155ap"}});
    }
    if (equals_any(token_lower, {"w7755_cl", "w7755cl"})) {
        return fixed_tokens(
            {{"os", "ardola"}, {"platform", "wox7k"}, {"model", "w7755"}, {"submodel", "w7755cl"}});
    }
    if (equals_any(token_lower, {"w7755_l", "w7755l"})) {
        return fixed_tokens(
            {{"os", "ardola"}, {"platform", "wox7k"}, {"model", "w7755"}, {"submodel", "w7755l"}});
    }
    py::object model_table = env.global("MODEL_TOKENS");
    if (contains(model_table, token_lower))
        return model_tokens(model_table[token_lower], token_lower);
    py::object platform_table = env.global("PLATFORM_TOKENS");
    if (contains(platform_table, token_lower)) {
        py::dict tokens;
        tokens["os"] = native::list_copy(platform_table[token_lower]);
        tokens["platform"] = token_lower;
        return tokens;
    }
    py::dict tokens;
    tokens["unknown"] = token_val;
    return tokens;
}

}  // namespace kestrun::migrate
