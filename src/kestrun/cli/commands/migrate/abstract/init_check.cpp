#include "init_check.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "source_text.hpp"

namespace kestrun::migrate {

using namespace native;

namespace {

// ---- The first declaration line of a package file ----------------------------------------

struct Declaration {
    bool is_package;
    Span call;  // the whole text the pattern found
};

struct Found {
    bool is_package;
    py::object call;
};

// The leftmost match of declare_(token|package)\(\s*__name__\s*\) in valid UTF-8 text.
std::optional<Declaration> find_declaration(std::string_view text) {
    constexpr std::string_view kStem = "declare_";
    for (std::size_t at = text.find(kStem); at != std::string_view::npos;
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
        std::size_t i = skip_spaces(text, at + kStem.size() + (is_package ? 8 : 6), text.size());
        if (!text.substr(i).starts_with("__name__")) continue;
        i = skip_spaces(text, i + 8, text.size());
        if (i < text.size() && text[i] == ')') return Declaration{is_package, {at, i + 1}};
    }
    return std::nullopt;
}

// The pattern's road: the file's lines, each searched until one matches.
std::optional<Found> pattern_declaration(const py::object& pattern, const py::object& file_path) {
    py::object search = pattern.attr("search");
    for (py::handle line : read_lines(file_path)) {
        py::object match = search(line);
        if (!truthy(match)) continue;
        py::object func = match.attr("group")("declare_func");
        return Found{equal(func, py::str("declare_package")), match.attr("group")()};
    }
    return std::nullopt;
}

std::optional<Found> first_declaration(const Env& env, const py::object& file_path) {
    py::object pattern = env.global("PYTHON_ABSTRACT_MATCH");
    if (is_own_pattern(env, "PYTHON_ABSTRACT_MATCH")) {
        // The pattern never spans a line break, so the leftmost match of the whole text is the
        // one on the first line that has one.
        auto native = scan_natively(file_path, [](Buffer& file) {
            std::optional<std::pair<Declaration, std::string>> found;
            if (auto d = find_declaration(file.view())) {
                found.emplace(*d, std::string(file.view().substr(d->call.begin,
                                                                 d->call.end - d->call.begin)));
            }
            return found;
        });
        if (native) {
            if (!*native) return std::nullopt;
            return Found{(*native)->first.is_package, py::str((*native)->second)};
        }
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
    const Env& env;
    py::object path;  // os.path
    py::object dir_path;
    py::object token_type;
    py::dict parent_tokens;

    py::object parent() const { return path.attr("dirname")(dir_path); }
    py::object dirname(const py::object& p) const { return path.attr("dirname")(p); }
    bool at(const char* kind) const { return equal(token_type, py::str(kind)); }
};

// The platforms of a model that the table lists under the enclosing directories' os.
py::list platforms_under_parent_os(const Place& place, const py::tuple& platforms) {
    py::object os_ = place.parent_tokens.attr("get")("os");
    py::object listed = place.env.global("TOKEN_HIERARCHY").attr("get")(os_, py::dict());
    py::list narrowed;
    for (py::handle platform : platforms) {
        if (contains(listed, platform)) narrowed.append(platform);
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
    py::list narrowed;
    py::tuple offered;
    if (is_list) {
        py::tuple platforms = native::tuple_copy(platform);
        narrowed = platforms_under_parent_os(place, platforms);
        offered = narrowed.size() ? native::tuple_copy(narrowed) : platforms;
    } else {
        offered = py::make_tuple(platform);
    }
    msg.add(kModelLine, tokens["model"]);
    if (offered.size() == 0) return;
    py::object new_path = place.path.attr("join")(place.parent(), offered[0], tokens["model"]);
    msg.add(kMoveLine, place.dir_path, new_path);
    msg.add_new_package(place.dirname(new_path));
    for (std::size_t i = 0; i < offered.size(); ++i) {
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

py::object token_type_at(const Env& env, std::size_t depth) {
    py::object order = env.global("TOKEN_ORDER");
    if (depth < py::len(order)) return order[py::int_(depth)];
    return py::str("<unknown_{}>").format(depth);
}

}  // namespace

void check_init(const Env& env, const py::object& self, const py::object& file_path,
                const py::object& msg_queue) {
    std::optional<Found> declaration = first_declaration(env, file_path);
    if (!declaration) return;
    Message msg(file_path);
    if (declaration->is_package) {
        msg.add("    {} -> declare_package()\n", declaration->call);
        msg_queue.attr("put")(msg.text());
        return;
    }
    py::object path = env.global("os").attr("path");
    py::object dir_path = path.attr("dirname")(file_path);
    py::object token_val = path.attr("basename")(dir_path);
    py::dict parent_tokens = self.attr("get_parent_tokens")(dir_path);
    Place place{env, path, dir_path, token_type_at(env, py::len(parent_tokens)), parent_tokens};

    if (place.at("os") && contains(env.global("KNOWN_OS"), token_val)) {
        msg.add("    declare_token(os='{}')\n", token_val);
        msg_queue.attr("put")(msg.text());
        py::dict recorded;
        recorded["os"] = token_val;
        self.attr("token_paths")[dir_path] = recorded;
        return;
    }
    py::dict recorded = token_lines(place, msg, env.global("compute_tokens")(token_val));
    msg_queue.attr("put")(msg.text());
    self.attr("token_paths")[dir_path] = recorded;
}

py::dict get_parent_tokens(const Env& env, const py::object& self, py::object path) {
    py::object os_path = env.global("os").attr("path");
    py::object token_paths = self.attr("token_paths");
    const auto separators = path.attr("count")(os_path.attr("sep")).cast<long>();
    py::list found;
    for (long i = 0; i < separators; ++i) {
        path = os_path.attr("dirname")(path);
        if (contains(token_paths, path)) found.append(token_paths[path]);
    }
    found.attr("reverse")();
    py::dict tokens;
    for (py::handle recorded : found) tokens.attr("update")(recorded);
    return tokens;
}

}  // namespace kestrun::migrate
