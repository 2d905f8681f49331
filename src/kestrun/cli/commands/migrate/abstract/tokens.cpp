#include "tokens.hpp"

#include <string>
#include <vector>

#include "native/pyclass.hpp"
#include "with_file.hpp"

namespace py = pybind11;
using kestrun::native::global;

namespace kestrun::migrate {
namespace {

py::object setdefault(const py::object& mapping, const py::handle& key, const py::object& value) {
    return mapping.attr("setdefault")(key, value);
}

// A row of the table file: blank rows are skipped, short ones name the file and line so the
// user can mend the table (indexing a short row would fail with no hint where).
bool usable_row(const py::list& row, const py::object& reader, const py::object& file_name) {
    const size_t fields = row.size();
    if (fields >= 4) return true;
    if (fields == 0) return false;
    // line_num counts the lines the reader consumed; the header line came before them.
    const long line = reader.attr("line_num").cast<long>() + 1;
    throw py::value_error(py::str("{}: the row on line {} has {} field(s); expected pid, os, "
                                  "platform, model")
                              .format(file_name, line, fields)
                              .cast<std::string>());
}

void add_row(const py::dict& g, const py::list& row) {
    py::object pid = row[0], os = row[1], platform = row[2], model = row[3];

    py::object by_os = setdefault(global(g, "TOKEN_HIERARCHY"), os, py::dict());
    py::object by_platform = setdefault(by_os, platform, py::dict());
    setdefault(by_platform, model, py::list()).attr("append")(pid);

    setdefault(global(g, "PLATFORM_TOKENS"), platform, py::set()).attr("add")(os);

    py::object model_platforms = setdefault(global(g, "MODEL_TOKENS"), model, py::dict());
    setdefault(model_platforms, platform, py::set()).attr("add")(os);

    py::list entry;
    entry.append(model);
    entry.append(platform);
    entry.append(os);
    global(g, "PID_TOKENS")[pid] = entry;
}

py::object read_tokens(const py::dict& g) {
    py::object pid_tokens = global(g, "PID_TOKENS");
    if (py::bool_(pid_tokens) && py::bool_(global(g, "TOKEN_HIERARCHY"))) return pid_tokens;

    py::object file_name = global(g, "PID_TOKENS_FILE");
    py::object file = py::module_::import("builtins").attr("open")(file_name);
    with_file(file, [&](const py::object& f) {
        f.attr("readline")();
        py::object reader = global(g, "csv").attr("reader")(f);
        for (py::handle item : reader) {
            py::list row = py::reinterpret_borrow<py::list>(item);
            if (usable_row(row, reader, file_name)) add_row(g, row);
        }
        return true;
    });
    return global(g, "PID_TOKENS");
}

bool equals_any(const py::object& value, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (value.equal(py::str(text))) return true;
    }
    return false;
}

py::dict fixed_tokens(std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict tokens;
    for (const auto& [key, value] : items) tokens[key] = py::str(value);
    return tokens;
}

// The pid entry unpacks into exactly three values, as `model, platform, os = entry` would.
std::vector<py::object> unpack3(const py::handle& entry) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(entry)) {
        if (items.size() == 3) throw py::value_error("too many values to unpack (expected 3)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < 3) {
        throw py::value_error("not enough values to unpack (expected 3, got " +
                              std::to_string(items.size()) + ")");
    }
    return items;
}

py::dict model_tokens(const py::object& platforms_of_model, const py::object& token_lower) {
    py::list platforms(platforms_of_model.attr("keys")());
    py::object oss = py::set();
    for (py::handle os_set : platforms_of_model.attr("values")()) {
        oss = oss.attr("union")(os_set);
    }
    py::dict tokens;
    tokens["os"] = py::list(oss);
    tokens["platform"] = platforms;
    tokens["model"] = token_lower;
    return tokens;
}

py::dict compute_tokens(const py::dict& g, const py::object& token_val) {
    py::object token_lower = token_val.attr("lower")();
    if (global(g, "KNOWN_OS").contains(token_lower)) {
        py::dict tokens;
        tokens["os"] = token_lower;
        return tokens;
    }
    if (global(g, "KNOWN_PLATFORMS").contains(token_lower)) {
        py::dict tokens;
        tokens["platform"] = token_lower;
        return tokens;
    }
    py::object pid_tokens = global(g, "PID_TOKENS");
    if (pid_tokens.contains(token_val)) {
        std::vector<py::object> entry = unpack3(pid_tokens[token_val]);
        py::dict tokens;
        tokens["os"] = entry[2];
        tokens["platform"] = entry[1];
        tokens["model"] = entry[0];
        tokens["pid"] = token_val;
        return tokens;
    }
    if (equals_any(token_lower, {"gazrel", "ap", "tanvo_ap"})) {
        return fixed_tokens({{"os", "ardola"}, {"platform", "wox7k"}, {"model", "w7155ap"}});
    }
    if (equals_any(token_lower, {"w7755_cl", "w7755cl"})) {
        return fixed_tokens({{"os", "ardola"},
                             {"platform", "wox7k"},
                             {"model", "w7755"},
                             {"submodel", "w7755cl"}});
    }
    if (equals_any(token_lower, {"w7755_l", "w7755l"})) {
        return fixed_tokens({{"os", "ardola"},
                             {"platform", "wox7k"},
                             {"model", "w7755"},
                             {"submodel", "w7755l"}});
    }
    py::object model_table = global(g, "MODEL_TOKENS");
    if (model_table.contains(token_lower)) return model_tokens(model_table[token_lower], token_lower);
    py::object platform_table = global(g, "PLATFORM_TOKENS");
    if (platform_table.contains(token_lower)) {
        py::dict tokens;
        tokens["os"] = py::list(platform_table[token_lower]);
        tokens["platform"] = token_lower;
        return tokens;
    }
    py::dict tokens;
    tokens["unknown"] = token_val;
    return tokens;
}

}  // namespace

py::cpp_function read_tokens_function(const py::dict& globals) {
    return py::cpp_function([globals]() { return read_tokens(globals); }, py::name("read_tokens"));
}

py::cpp_function compute_tokens_function(const py::dict& globals) {
    return py::cpp_function(
        [globals](const py::object& token_val) { return compute_tokens(globals, token_val); },
        py::name("compute_tokens"), py::arg("token_val"));
}

}  // namespace kestrun::migrate
