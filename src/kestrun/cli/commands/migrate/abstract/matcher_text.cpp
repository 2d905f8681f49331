/*
 * Recognises, straight from UTF-8 bytes, the whitespace that the matchers step over. skip_spaces
 * adds up the lengths from space_length until one is 0 or the limit is reached.
 */
#include "matcher_text.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

using u8 = unsigned char;

std::size_t space_length(std::string_view s, std::size_t p) {
    // Reads past the end give 0, which equals no continuation byte, so a character cut short there
    // is no space.
    auto at = [&](std::size_t i) -> u8 { return i < s.size() ? static_cast<u8>(s[i]) : 0; };
    u8 c = at(p);
    if (c < 0x80)
        return (c == ' ' || (c >= 0x09 && c <= 0x0C && c != '\n') || (c >= 0x1C && c <= 0x1F)) ? 1
                                                                                               : 0;
    u8 b1 = at(p + 1), b2 = at(p + 2);
    switch (c) {
        case 0xC2:  // U+0085, U+00A0
            return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
        case 0xE1:  // U+1680
            return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
        case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
            if (b1 == 0x80 &&
                ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
                return 3;
            return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
        case 0xE3:  // U+3000
            return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

std::size_t skip_spaces(std::string_view s, std::size_t p, std::size_t end) {
    // space_length is bounded by s, not by end, so end must fall on a character boundary or p
    // could pass it. Bytes 20 C2 A0 with end 3 take p from 0 to 1 to 3.
    for (std::size_t n; p < end && (n = space_length(s, p)) != 0;) p += n;
    return p;
}

}  // namespace kestrun::migrate
