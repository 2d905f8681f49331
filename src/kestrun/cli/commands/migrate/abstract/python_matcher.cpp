#include "python_matcher.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "matcher_text.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

namespace {

using u8 = unsigned char;

// Universal newlines: "\r\n" and a lone "\r" both become "\n". Returns the new size.
std::size_t translate_newlines(char* s, std::size_t n) {
    if (std::memchr(s, '\r', n) == nullptr) return n;
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (s[r] == '\r') {
            s[w++] = '\n';
            if (r + 1 < n && s[r + 1] == '\n') ++r;
        } else {
            s[w++] = s[r];
        }
    }
    return w;
}

// `\s*==?\s*` from `p`; npos when there is no "=". The parts are deterministic: "=" is no
// space, and what follows the operator never begins with a space or "=", so the greedy
// forms are the only ones that can lead to a match.
std::size_t skip_operator(std::string_view s, std::size_t p, std::size_t eol) {
    p = skip_spaces(s, p, eol);
    if (p >= eol || s[p] != '=') return std::string_view::npos;
    ++p;
    if (p < eol && s[p] == '=') ++p;
    return skip_spaces(s, p, eol);
}

bool in_bare_class(u8 c) {  // [a-zA-Z_.()\[\]\'\"]
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '(' ||
           c == ')' || c == '[' || c == ']' || c == '\'' || c == '"';
}

// The `platform_name` group of a match that starts with "platform" at `p`.
std::optional<Span> match_platform(std::string_view s, std::size_t p, std::size_t eol) {
    std::size_t v = skip_operator(s, p + 8, eol);
    if (v == std::string_view::npos || v >= eol) return std::nullopt;
    char q = s[v];
    if ((q == '"' || q == '\'') && v + 2 < eol) {
        // Lazy ".+?": at least one character, then the first closing quote on the line. A
        // multi-byte character after the opening quote holds no quote byte, so byte v+2 is a
        // safe start; the search stops at the line's end, as "." does.
        const auto* close = static_cast<const char*>(std::memchr(s.data() + v + 2, q, eol - v - 2));
        if (close != nullptr) return Span{v, static_cast<std::size_t>(close - s.data()) + 1};
    }
    std::size_t e = v;
    while (e < eol && in_bare_class(static_cast<u8>(s[e]))) ++e;
    if (e == v) return std::nullopt;
    return Span{v, e};
}

bool match_gazrel(std::string_view s, std::size_t p, std::size_t eol) {
    std::size_t v = skip_operator(s, p + 2, eol);
    if (v == std::string_view::npos || v + 8 > eol) return false;
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    return quote(s[v]) && (s[v + 1] == 'G' || s[v + 1] == 'g') &&
           s.compare(v + 2, 5, "azrel") == 0 && quote(s[v + 7]);
}

std::size_t line_end(std::string_view s, std::size_t p) {
    std::size_t e = s.find('\n', p);
    return e == std::string_view::npos ? s.size() : e;
}

std::size_t find(std::string_view s, std::size_t from, std::string_view needle) {
    if (from >= s.size()) return std::string_view::npos;
    const void* hit = ::memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
    return hit ? static_cast<const char*>(hit) - s.data() : std::string_view::npos;
}

std::string_view strip_quotes(std::string_view v) {
    std::size_t b = v.find_first_not_of("\"'");
    if (b == std::string_view::npos) return {};
    return v.substr(b, v.find_last_not_of("\"'") - b + 1);
}

// Whether the line [bol, eol) holds a match. "os" is everywhere in ordinary code ("pos",
// "close", "os.path") while "azrel" is rare, so an "azrel" leads to this search, which then
// settles the whole line.
bool gazrel_on_line(std::string_view s, std::size_t bol, std::size_t eol) {
    std::string_view line = s.substr(0, eol);
    for (std::size_t p = find(line, bol, "os"); p != std::string_view::npos;
         p = find(line, p + 1, "os"))
        if (match_gazrel(s, p, eol)) return true;
    return false;
}

// Calls visit(p) for each p, in order, where "platform" may start, or "azrel" from
// `azrel_from` on (visit moves it on once a line is settled): 16 positions a step, keeping
// those where two of the needle's rarer bytes are in place, so that ordinary code costs a few
// vector compares per 16 bytes. visit checks the full needle.
template <typename Visit>
void for_each_anchor(std::string_view s, const std::size_t& azrel_from, Visit visit) {
    using v16 = unsigned char __attribute__((vector_size(16)));
    auto load = [&](std::size_t i) {
        v16 v;
        std::memcpy(&v, s.data() + i, 16);
        return v;
    };
    auto splat = [](unsigned char c) { return v16{} + c; };
    const v16 f = splat('f'), m = splat('m'), z = splat('z'), l = splat('l');
    std::size_t i = 0;
    for (; i + 7 + 16 <= s.size(); i += 16) {
        v16 fourth = load(i + 4);  // 'f' of "platform", 'l' of "azrel"
        v16 hits = (fourth == f) & (load(i + 7) == m);
        if (i + 15 >= azrel_from) hits |= (load(i + 1) == z) & (fourth == l);
        std::uint64_t half[2];
        std::memcpy(half, &hits, 16);
        if ((half[0] | half[1]) == 0) continue;
        // One bit per hit, walked lowest first: dense hits cost no mispredicted branches.
        unsigned mask = 0;
        for (unsigned j = 0; j < 16; ++j) mask |= (hits[j] & 1u) << j;
        for (; mask != 0; mask &= mask - 1)
            visit(i + static_cast<std::size_t>(__builtin_ctz(mask)));
    }
    for (; i < s.size(); ++i) visit(i);
}

// The lines of the text, met in order: each line's end is found once, however many
// candidates it holds.
class Lines {
  public:
    explicit Lines(std::string_view s) : s_(s) {}
    // Moves to the line holding `p` (never backwards).
    void reach(std::size_t p) {
        while (p > eol_ || eol_ == std::string_view::npos) {
            if (eol_ != std::string_view::npos) {
                bol_ = eol_ + 1;
                ++number_;
            }
            eol_ = line_end(s_, bol_);
        }
    }
    std::size_t bol() const { return bol_; }
    std::size_t eol() const { return eol_; }
    std::size_t number() const { return number_; }

  private:
    std::string_view s_;
    std::size_t bol_ = 0, eol_ = std::string_view::npos, number_ = 1;
};

}  // namespace

SourceScan scan_python_text(std::string_view s) {
    SourceScan scan;
    Lines lines(s);
    std::size_t resume = 0;      // findall goes on after a match
    std::size_t azrel_from = 0;  // the retired os is searched for on lines from here on
    for_each_anchor(s, azrel_from, [&](std::size_t p) {
        const std::string_view rest = s.substr(p);
        const bool azrel = p >= azrel_from && rest.starts_with("azrel");
        const bool platform = p >= resume && rest.starts_with("platform");
        if (!azrel && !platform) return;
        lines.reach(p);
        if (azrel) {  // one search settles the whole line, and a match the whole file
            scan.refs_gazrel = gazrel_on_line(s, lines.bol(), lines.eol());
            azrel_from = scan.refs_gazrel ? std::string_view::npos : lines.eol() + 1;
        }
        if (!platform) return;
        auto span = match_platform(s, p, lines.eol());
        if (!span) return;
        resume = span->end;
        std::string_view value = s.substr(span->begin, span->end - span->begin);
        if (value.front() == '"' || value.front() == '\'') {
            scan.quoted.push_back({lines.number(), std::string(strip_quotes(value))});
        } else if (value != "True" && value != "False") {
            scan.var_platform_refs = true;
        }
    });
    return scan;
}

SourceScan scan_python_source(Buffer& file) {
    return scan_python_text({file.data.get(), translate_newlines(file.data.get(), file.size)});
}

}  // namespace kestrun::migrate
