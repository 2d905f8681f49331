// Source files as the checks read them: through Python's own file objects, or natively when
// that gives exactly the text Python's text mode would see. Every case the native road cannot
// prove identical is left to Python, which then raises its own error.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/capi.hpp"

namespace kestrun::migrate {

namespace py = pybind11;

// ---- Python's road ------------------------------------------------------------------------

// `with file:` around body(file): the file is closed on every path; an error of the body wins
// over one of the close.
template <typename Body>
auto with_file(const py::object& file, Body body) {
    try {
        auto result = body(file);
        file.attr("close")();
        return result;
    } catch (py::error_already_set&) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// open(file_path, "r")
py::object open_text(const py::handle& file_path);

// `with open(file_path, "r") as f: lines = f.readlines()`, as a tuple: walking the list itself
// would let an item's own code shrink it under the walk.
py::tuple read_lines(const py::handle& file_path);

// Whether `pattern` is still the module's own: a str pattern compiled from `text` with the
// default flags. Equal text and flags give equal matches, so a pattern compiled again from the
// same text keeps the native road, and anything else (another text, flags, type) is honoured
// through its own methods. Measured against an identity test with the module's own objects,
// it costs under a microsecond of a check's 40 to 60 and needs no objects kept for it.
bool is_own_pattern(const py::object& pattern, std::string_view text);

// ---- The native road ----------------------------------------------------------------------

// File bytes without the zero-filling of a std::string: large sources are read whole.
struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity;
    explicit Buffer(std::size_t cap) : data(new char[cap]), capacity(cap) {}
    std::string_view view() const { return {data.get(), size}; }
    void grow();
};

// Reads `file_path` natively and hands its bytes, proven valid UTF-8, to scan(buffer), without
// the GIL: scan must touch no Python object. Nothing when Python must read the file (the
// default encoding is not UTF-8, the path is no plain str, the file is missing, unreadable,
// not regular or not valid UTF-8).
template <typename Scan>
auto scan_natively(const py::object& file_path, Scan scan)
    -> std::optional<decltype(scan(std::declval<Buffer&>()))>;

// Length in bytes of the character at `p` when `\s` of a str pattern matches it, else 0.
// Line breaks ("\n", "\r") never count: a text-mode line ends at them.
std::size_t space_length(std::string_view s, std::size_t p);

// The first position from `p` (up to `end`) that is no `\s` character.
std::size_t skip_spaces(std::string_view s, std::size_t p, std::size_t end);

// A match in a buffer, as byte offsets.
struct Span {
    std::size_t begin, end;
};

// ---- Details of scan_natively ---------------------------------------------------------------

namespace detail {

// What the native road needs from Python, taken with the GIL: the file-system path, or nothing.
std::optional<std::string> native_path(const py::object& file_path);

// The whole file; nothing when Python should open it instead. Touches no Python object.
std::optional<Buffer> read_regular_file(const std::string& path);

// Strict UTF-8 as Python's decoder takes it.
bool is_valid_utf8(std::string_view s);

}  // namespace detail

template <typename Scan>
auto scan_natively(const py::object& file_path, Scan scan)
    -> std::optional<decltype(scan(std::declval<Buffer&>()))> {
    std::optional<std::string> path = detail::native_path(file_path);
    if (!path) return std::nullopt;
    std::optional<decltype(scan(std::declval<Buffer&>()))> result;
    // Released around every read and scan, whatever the size: measured against releasing only
    // from 256 KB on, it ties on one thread (uncontended, the hand-over costs less than the
    // stat() that a size rule needs) and lets the other workers run while this one waits on
    // the disk.
    py::gil_scoped_release nogil;
    std::optional<Buffer> file = detail::read_regular_file(*path);
    if (file && detail::is_valid_utf8(file->view())) result = scan(*file);
    return result;
}

}  // namespace kestrun::migrate
