// What the two native matchers share (the package declaration search and the Python source
// scan): `\s` as a str pattern of Python's re matches it, and the span of a match.
#pragma once

#include <cstddef>
#include <string_view>

#include "native/capi.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// Length in bytes of the character at `p` when `\s` of a str pattern matches it, else 0.
// Line breaks ("\n", "\r") never count: a text-mode line ends at them.
std::size_t space_length(std::string_view s, std::size_t p);

// The first position from `p` (up to `end`) that is no `\s` character.
std::size_t skip_spaces(std::string_view s, std::size_t p, std::size_t end);

// A match in a buffer, as byte offsets.
struct Span {
    std::size_t begin, end;
};

}  // namespace kestrun::migrate
