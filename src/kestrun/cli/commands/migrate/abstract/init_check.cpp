#include "init_check.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "native/pyclass.hpp"
#include "source_text.hpp"
#include "with_file.hpp"

namespace py = pybind11;
using kestrun::native::global;

namespace kestrun::migrate {
namespace {

constexpr const char* kParentTokensDoc =
    "Explore paths from root to the current path and collect all token pairs";

constexpr const char* kCheckInitDoc =
    "\n        Check __init__.py for abstract package and token definitions. Recommend\n"
    "        updates based on directory names, as well as reorganizations to account\n"
    "        for platform/model/pid nesting.\n        ";

// ---- The first declaration line of a package file ----------------------------------------

struct Declaration {
    bool is_package;
    py::object call;  // the whole text the pattern found
};

size_t skip_spaces(std::string_view s, size_t i) {
    for (size_t n; i < s.size() && (n = space_length(s, i)) != 0;) i += n;
    return i;
}

struct Span {
    size_t begin, end;
    bool is_package;
};

// The leftmost match of declare_(token|package)\(\s*__name__\s*\) in valid UTF-8 text.
std::optional<Span> find_declaration(std::string_view text) {
    constexpr std::string_view kStem = "declare_";
    for (size_t at = text.find(kStem); at != std::string_view::npos;
         at = text.find(kStem, at + 1)) {
        std::string_view rest = text.substr(at + kStem.size());
        bool is_package;
        if (rest.starts_with("token(")) {
            is_package = false;
        } else if (rest.starts_with("package(")) {
            is_package = true;
        } else {
            continue;
        }
        size_t i = skip_spaces(text, at + kStem.size() + (is_package ? 8 : 6));
        if (!text.substr(i).starts_with("__name__")) continue;
        i = skip_spaces(text, i + 8);
        if (i < text.size() && text[i] == ')') return Span{at, i + 1, is_package};
    }
    return std::nullopt;
}

enum class Native { kFound, kNone, kUnsure };

// The search by the native matcher, as the module's own pattern would find it. kUnsure sends
// the caller to the pattern itself (the file is not UTF-8, or its path is not a plain one).
Native native_declaration(const py::object& file_path, std::optional<Declaration>& out) {
    if (!default_encoding_is_utf8()) return Native::kUnsure;
    std::optional<std::string> path = native_path(file_path);
    if (!path) return Native::kUnsure;
    std::optional<Buffer> file;
    bool utf8 = false;
    std::optional<Span> span;
    {
        py::gil_scoped_release release;
        file = read_regular_file(*path);
        if (file && (utf8 = is_valid_utf8(file->view()))) span = find_declaration(file->view());
    }
    // An unreadable or undecodable file takes the pattern's road, which raises Python's own
    // error for it.
    if (!file || !utf8) return Native::kUnsure;
    if (!span) return Native::kNone;
    out = Declaration{span->is_package,
                      py::str(file->data.get() + span->begin, span->end - span->begin)};
    return Native::kFound;
}

// The pattern's road: the file's lines, each searched until one matches.
std::optional<Declaration> pattern_declaration(const py::object& pattern,
                                               const py::object& file_path) {
    py::object file = py::module_::import("builtins").attr("open")(file_path, "r");
    py::list lines = with_file(file, [](const py::object& f) { return f.attr("readlines")(); });
    py::object search = pattern.attr("search");
    for (py::handle line : lines) {
        py::object match = search(line);
        if (!py::bool_(match)) continue;
        py::object func = match.attr("group")("declare_func");
        return Declaration{func.equal(py::str("declare_package")), match.attr("group")()};
    }
    return std::nullopt;
}

std::optional<Declaration> first_declaration(const py::dict& g, const py::object& own_pattern,
                                             const py::object& file_path) {
    py::object pattern = global(g, "PYTHON_ABSTRACT_MATCH");
    if (pattern.is(own_pattern)) {
        std::optional<Declaration> found;
        const Native native = native_declaration(file_path, found);
        if (native != Native::kUnsure) return found;
    }
    return pattern_declaration(pattern, file_path);
}

// ---- The package message ----------------------------------------------------------------

class Message {
public:
    explicit Message(const py::object& file_path) { add("{}:\n", file_path); }
    template <typename... Values>
    void add(const char* line_template, const Values&... values) {
        lines_.append(py::str(line_template).format(values...));
    }
    void add_new_package(const py::object& new_path) {
        add("{}/__init__.py:\n", new_path);
        add("    from lumora.abstract import declare token\n");
    }
    py::str text() const { return py::str("").attr("join")(lines_); }

private:
    py::list lines_;
};

constexpr const char* kPidLine = "    declare_token(pid='{}')\n";
constexpr const char* kModelLine = "    declare_token(model='{}')\n";
constexpr const char* kPlatformLine = "    declare_token(platform='{}')\n";
constexpr const char* kMoveLine = "    move {} to {}\n";

struct Place {
    const py::dict& g;
    py::object path;  // os.path
    py::object dir_path;
    py::object token_type;
    py::dict parent_tokens;

    py::object parent() const { return path.attr("dirname")(dir_path); }
    py::object dirname(const py::object& p) const { return path.attr("dirname")(p); }
    bool at(const char* kind) const { return token_type.equal(py::str(kind)); }
};

// The platforms of a model that the table lists under the enclosing directories' os.
py::list platforms_under_parent_os(const Place& place, const py::list& platforms) {
    py::object os_ = place.parent_tokens.attr("get")("os");
    py::object listed = global(place.g, "TOKEN_HIERARCHY").attr("get")(os_, py::dict());
    py::list narrowed;
    for (py::handle platform : platforms) {
        if (listed.contains(platform)) narrowed.append(platform);
    }
    return narrowed;
}

void pid_lines(const Place& place, Message& msg, const py::dict& tokens) {
    const bool platform_depth = place.at("platform");
    if (!platform_depth && !place.at("model")) {
        if (place.at("pid")) msg.add(kPidLine, tokens["pid"]);
        return;
    }
    py::object new_path =
        platform_depth ? place.path.attr("join")(place.parent(), tokens["platform"],
                                                 tokens["model"], tokens["pid"])
                       : place.path.attr("join")(place.parent(), tokens["model"], tokens["pid"]);
    msg.add(kPidLine, tokens["pid"]);
    msg.add(kMoveLine, place.dir_path, new_path);
    new_path = place.dirname(new_path);
    msg.add_new_package(new_path);
    msg.add(kModelLine, tokens["model"]);
    if (!platform_depth) return;
    new_path = place.dirname(new_path);
    msg.add_new_package(new_path);
    msg.add(kPlatformLine, tokens["platform"]);
}

// A model met at platform depth moves under its platform. When the table lists the model
// under several platforms, the move names the first one the enclosing os knows; when it
// knows none, every platform of the model is offered.
void model_at_platform_lines(const Place& place, Message& msg, py::dict& tokens) {
    py::object platform = tokens["platform"];
    const bool is_list = PyList_Check(platform.ptr());
    py::list narrowed, offered;
    if (is_list) {
        narrowed = platforms_under_parent_os(place, py::reinterpret_borrow<py::list>(platform));
        offered = narrowed.size() ? narrowed : py::list(platform);
    } else {
        offered.append(platform);
    }
    msg.add(kModelLine, tokens["model"]);
    if (offered.size() == 0) return;
    py::object new_path = place.path.attr("join")(place.parent(), offered[0], tokens["model"]);
    msg.add(kMoveLine, place.dir_path, new_path);
    msg.add_new_package(place.dirname(new_path));
    for (size_t i = 0; i < offered.size(); ++i) {
        if (i > 0) msg.add("    or\n");
        msg.add(kPlatformLine, offered[i]);
    }
    if (is_list && narrowed.size() == 1) tokens["platform"] = narrowed[0];
}

// The lines for a classified directory name; returns what the directory records.
py::dict token_lines(const Place& place, Message& msg, py::dict tokens) {
    if (tokens.contains("pid")) {
        pid_lines(place, msg, tokens);
    } else if (tokens.contains("model")) {
        if (place.at("platform")) {
            model_at_platform_lines(place, msg, tokens);
        } else if (place.at("model")) {
            msg.add(kModelLine, tokens["model"]);
        }
    } else if (tokens.contains("platform")) {
        msg.add(kPlatformLine, tokens["platform"]);
    } else if (tokens.contains("unknown")) {
        py::object value = tokens["unknown"];
        msg.add("    declare_token({}='{}')\n", place.token_type, value);
        msg.add("    Ensure {} is a valid {}\n", value, place.token_type);
        py::dict recorded;
        recorded[place.token_type] = value;
        return recorded;
    }
    return tokens;
}

py::object token_type_at(const py::dict& g, size_t depth) {
    py::object order = global(g, "TOKEN_ORDER");
    if (depth < py::len(order)) return order[py::int_(depth)];
    return py::str("<unknown_{}>").format(depth);
}

void check_init(const py::dict& g, const py::object& own_pattern, const py::object& self,
                const py::object& file_path, const py::object& msg_queue) {
    std::optional<Declaration> declaration = first_declaration(g, own_pattern, file_path);
    if (!declaration) return;
    Message msg(file_path);
    if (declaration->is_package) {
        msg.add("    {} -> declare_package()\n", declaration->call);
        msg_queue.attr("put")(msg.text());
        return;
    }
    py::object path = global(g, "os").attr("path");
    py::object dir_path = path.attr("dirname")(file_path);
    py::object token_val = path.attr("basename")(dir_path);
    py::dict parent_tokens = self.attr("get_parent_tokens")(dir_path);
    Place place{g, path, dir_path, token_type_at(g, py::len(parent_tokens)), parent_tokens};

    if (place.at("os") && global(g, "KNOWN_OS").contains(token_val)) {
        msg.add("    declare_token(os='{}')\n", token_val);
        msg_queue.attr("put")(msg.text());
        py::dict recorded;
        recorded["os"] = token_val;
        self.attr("token_paths")[dir_path] = recorded;
        return;
    }
    py::dict recorded = token_lines(place, msg, global(g, "compute_tokens")(token_val));
    msg_queue.attr("put")(msg.text());
    self.attr("token_paths")[dir_path] = recorded;
}

py::dict get_parent_tokens(const py::dict& g, const py::object& self, py::object path) {
    py::object os_path = global(g, "os").attr("path");
    py::object token_paths = self.attr("token_paths");
    const auto separators = path.attr("count")(os_path.attr("sep")).cast<long>();
    py::list found;
    for (long i = 0; i < separators; ++i) {
        path = os_path.attr("dirname")(path);
        if (token_paths.contains(path)) found.append(token_paths[path]);
    }
    found.attr("reverse")();
    py::dict tokens;
    for (py::handle recorded : found) tokens.attr("update")(recorded);
    return tokens;
}

}  // namespace

py::cpp_function get_parent_tokens_method(const py::dict& globals) {
    return py::cpp_function(
        [globals](const py::object& self, const py::object& path) {
            return get_parent_tokens(globals, self, path);
        },
        py::name("get_parent_tokens"), py::arg("self"), py::arg("path"), kParentTokensDoc);
}

py::cpp_function check_init_method(const py::dict& globals, const py::object& own_pattern) {
    return py::cpp_function(
        [globals, own_pattern](const py::object& self, const py::object& file_path,
                               const py::object& msg_queue) {
            check_init(globals, own_pattern, self, file_path, msg_queue);
        },
        py::name("check_init"), py::arg("self"), py::arg("file_path"), py::arg("msg_queue"),
        kCheckInitDoc);
}

}  // namespace kestrun::migrate
