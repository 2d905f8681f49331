#include "init_check.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "matcher_text.hpp"
#include "module_state.hpp"
#include "objects.hpp"
#include "source_text.hpp"
#include "tokens.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

struct PackageLines {
    Template header{"{}:\n"}, package{"    {} -> declare_package()\n"},
        os{"    declare_token(os='{}')\n"}, pid{"    declare_token(pid='{}')\n"},
        model{"    declare_token(model='{}')\n"}, platform{"    declare_token(platform='{}')\n"},
        move{"    move {} to {}\n"}, new_package{"{}/__init__.py:\n"},
        unknown{"    declare_token({}='{}')\n"}, ensure{"    Ensure {} is a valid {}\n"},
        token_type{"<unknown_{}>"};
    py::str import_line{"    from lumora.abstract import declare token\n"}, or_{"    or\n"};
};

std::shared_ptr<const PackageLines> make_package_lines() {
    return std::make_shared<PackageLines>();
}

namespace {

const PackageLines& lines_of(const Env& env) { return *state_of(env).package_lines; }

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
std::optional<Found> pattern_declaration(const Env& env, const py::object& pattern,
                                         const py::object& file_path) {
    const Texts& t = texts_of(env);
    py::object search = pattern.attr(t.search);
    for (py::handle line : read_lines(env, file_path)) {
        py::object match = search(line);
        if (!truthy(match)) continue;
        py::object func = match.attr(t.group)(t.declare_func);
        return Found{equal(func, t.declare_package), match.attr(t.group)()};
    }
    return std::nullopt;
}

std::optional<Found> first_declaration(const Env& env, const py::object& file_path) {
    const State& s = state_of(env);
    py::object pattern = env.global(s.text.PYTHON_ABSTRACT_MATCH);
    if (is_own(pattern, s.own.abstract_match)) {
        // The pattern never spans a line break, so the leftmost match of the whole text is the
        // one on the first line that has one.
        auto native = scan_natively(env, file_path, [](Buffer& file) {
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
    return pattern_declaration(env, pattern, file_path);
}

// ---- The package message ----------------------------------------------------------------

class Message {
  public:
    Message(const PackageLines& lines, const py::object& file_path) : line(lines) {
        add(line.header(file_path));
    }
    void add(const py::str& text) { lines_.append(text); }
    void add_new_package(const py::object& new_path) {
        add(line.new_package(new_path));
        add(line.import_line);
    }
    py::str text() const { return joined("", lines_); }

    const PackageLines& line;

  private:
    py::list lines_;
};

struct Place {
    const Env& env;
    const Texts& t;
    py::object path;  // os.path
    py::object dir_path;
    py::object token_type;
    py::dict parent_tokens;

    py::object parent() const { return dirname(dir_path); }
    py::object dirname(const py::object& p) const { return path.attr(t.dirname)(p); }
    template <typename... Parts>
    py::object join(const Parts&... parts) const {
        return path.attr(t.join)(parts...);
    }
    bool at(const py::str& kind) const { return equal(token_type, kind); }
};

// The platforms of a model that the table lists under the enclosing directories' os.
py::list platforms_under_parent_os(const Place& place, const py::tuple& platforms) {
    const Texts& t = place.t;
    py::object os_ = mapping_get(place.parent_tokens, t.os, py::none(), t.get);
    py::object listed = mapping_get(place.env.global(t.TOKEN_HIERARCHY), os_, py::dict(), t.get);
    py::list narrowed;
    for (py::handle platform : platforms) {
        if (contains(listed, platform)) narrowed.append(platform);
    }
    return narrowed;
}

void pid_lines(const Place& place, Message& msg, const Tokens& tokens) {
    const Texts& t = place.t;
    const bool platform_depth = place.at(t.platform);
    if (!platform_depth && !place.at(t.model)) {
        if (place.at(t.pid)) msg.add(msg.line.pid(tokens[Key::pid]));
        return;
    }
    py::object new_path = platform_depth
                              ? place.join(place.parent(), tokens[Key::platform],
                                           tokens[Key::model], tokens[Key::pid])
                              : place.join(place.parent(), tokens[Key::model], tokens[Key::pid]);
    msg.add(msg.line.pid(tokens[Key::pid]));
    msg.add(msg.line.move(place.dir_path, new_path));
    new_path = place.dirname(new_path);
    msg.add_new_package(new_path);
    msg.add(msg.line.model(tokens[Key::model]));
    if (!platform_depth) return;
    new_path = place.dirname(new_path);
    msg.add_new_package(new_path);
    msg.add(msg.line.platform(tokens[Key::platform]));
}

// A model met at platform depth moves under its platform. When the table lists the model
// under several platforms, the move names the first one the enclosing os knows; when it
// knows none, every platform of the model is offered.
void model_at_platform_lines(const Place& place, Message& msg, Tokens& tokens) {
    py::object platform = tokens[Key::platform];
    const bool is_list = PyList_Check(platform.ptr());
    py::list narrowed;
    py::tuple offered;
    if (is_list) {
        py::tuple platforms = tuple_copy(platform);
        narrowed = platforms_under_parent_os(place, platforms);
        offered = narrowed.size() ? tuple_copy(narrowed) : platforms;
    } else {
        offered = py::make_tuple(platform);
    }
    msg.add(msg.line.model(tokens[Key::model]));
    if (offered.size() == 0) return;
    py::object new_path = place.join(place.parent(), offered[0], tokens[Key::model]);
    msg.add(msg.line.move(place.dir_path, new_path));
    msg.add_new_package(place.dirname(new_path));
    for (std::size_t i = 0; i < offered.size(); ++i) {
        if (i > 0) msg.add(msg.line.or_);
        msg.add(msg.line.platform(offered[i]));
    }
    if (is_list && narrowed.size() == 1) tokens.set(Key::platform, narrowed[0]);
}

// The lines for a classified directory name; returns what the directory records.
py::object token_lines(const Place& place, Message& msg, Tokens tokens) {
    const Texts& t = place.t;
    if (tokens.has(Key::pid)) {
        pid_lines(place, msg, tokens);
    } else if (tokens.has(Key::model)) {
        if (place.at(t.platform)) {
            model_at_platform_lines(place, msg, tokens);
        } else if (place.at(t.model)) {
            msg.add(msg.line.model(tokens[Key::model]));
        }
    } else if (tokens.has(Key::platform)) {
        msg.add(msg.line.platform(tokens[Key::platform]));
    } else if (tokens.has(Key::unknown)) {
        py::object value = tokens[Key::unknown];
        msg.add(msg.line.unknown(place.token_type, value));
        msg.add(msg.line.ensure(value, place.token_type));
        return dict_of({{place.token_type, value}});
    }
    return tokens.object();
}

py::object token_type_at(const Env& env, std::size_t depth) {
    py::object order = env.global(texts_of(env).TOKEN_ORDER);
    if (depth < py::len(order)) return order[py::int_(depth)];
    return lines_of(env).token_type(py::int_(depth));
}

// range(count) as `for _ in range(count)` takes it: TypeError for what is no integer, and any
// integer, however large.
class Repeat {
  public:
    explicit Repeat(const py::handle& count) {
        py::object n = checked(PyNumber_Index(count.ptr()));
        int overflow = 0;
        times_ = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (times_ == -1 && PyErr_Occurred()) throw py::error_already_set();
        endless_ = overflow > 0;  // more than a loop can count to: it never ends by counting
        if (overflow < 0) times_ = 0;
    }
    bool more(long long done) const { return endless_ || done < times_; }

  private:
    long long times_ = 0;
    bool endless_ = false;
};

}  // namespace

const char kCheckInitDoc[] =
    "\n        Check __init__.py for abstract package and token definitions. Recommend\n"
    "        updates based on directory names, as well as reorganizations to account\n"
    "        for platform/model/pid nesting.\n        ";

void check_init(const Env& env, const py::object& self, const py::object& file_path,
                const py::object& msg_queue) {
    const Texts& t = texts_of(env);
    std::optional<Found> declaration = first_declaration(env, file_path);
    if (!declaration) return;
    Message msg(lines_of(env), file_path);
    py::object put = msg_queue.attr(t.put);
    if (declaration->is_package) {
        msg.add(msg.line.package(declaration->call));
        put(msg.text());
        return;
    }
    py::object path = env.global(t.os).attr(t.path);
    py::object dir_path = path.attr(t.dirname)(file_path);
    py::object token_val = path.attr(t.basename)(dir_path);
    py::dict parent_tokens = self.attr(t.get_parent_tokens)(dir_path);
    Place place{env, t, path, dir_path, token_type_at(env, py::len(parent_tokens)), parent_tokens};

    if (place.at(t.os) && contains(env.global(t.KNOWN_OS), token_val)) {
        msg.add(msg.line.os(token_val));
        put(msg.text());
        self.attr(t.token_paths)[dir_path] = dict_of({{t.os, token_val}});
        return;
    }
    py::object recorded = token_lines(place, msg, tokens_of(env, token_val));
    put(msg.text());
    self.attr(t.token_paths)[dir_path] = recorded;
}

const char kParentTokensDoc[] =
    "Explore paths from root to the current path and collect all token pairs";

py::dict get_parent_tokens(const Env& env, const py::object& self, py::object path) {
    const Texts& t = texts_of(env);
    py::object os_path = env.global(t.os).attr(t.path);
    py::object token_paths = self.attr(t.token_paths);
    Repeat separators(path.attr(t.count)(os_path.attr(t.sep)));
    py::list found;
    for (long long i = 0; separators.more(i); ++i) {
        path = os_path.attr(t.dirname)(path);
        if (contains(token_paths, path)) found.append(token_paths[path]);
    }
    found.attr("reverse")();
    py::dict tokens;
    for (py::handle recorded : found) tokens.attr(t.update)(recorded);
    return tokens;
}

}  // namespace kestrun::migrate
