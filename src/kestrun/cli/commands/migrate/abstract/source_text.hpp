// Reading source files natively exactly as Python's text mode would see them: the checks
// take this road only when it gives the same text, and leave every other case to Python,
// which then raises its own error.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::migrate {

// File bytes without the zero-filling of a std::string: large sources are read whole.
struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity;
    explicit Buffer(std::size_t cap) : data(new char[cap]), capacity(cap) {}
    std::string_view view() const { return {data.get(), size}; }
    void grow();
};

// The whole file; nothing when Python should open it instead (missing, unreadable, not a
// regular file). Touches no Python object.
std::optional<Buffer> read_regular_file(const std::string& path);

// Strict UTF-8 as Python's decoder takes it: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// Length in bytes of the character at `p` when `\s` of a str pattern matches it, else 0.
// Line breaks ("\n", "\r") never count: a text-mode line ends at them.
std::size_t space_length(std::string_view s, std::size_t p);

// Whether open(path, "r") decodes as strict UTF-8, without an EncodingWarning. Needs the GIL.
bool default_encoding_is_utf8();

// The file-system form of `file_path`, or nothing when Python's open must judge it (not a
// plain str, not encodable, a NUL byte). Needs the GIL.
std::optional<std::string> native_path(const pybind11::object& file_path);

}  // namespace kestrun::migrate
