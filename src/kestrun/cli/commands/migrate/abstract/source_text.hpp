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

#include "module_state.hpp"
#include "native/gil.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// ---- Python's road ------------------------------------------------------------------------

// `with file:` around body(file): the file is closed on every path; an error of the body wins
// over one of the close.
template <typename Body>
auto with_file(const Env& env, const py::object& file, Body body) {
    const py::str& close = texts_of(env).close;
    try {
        auto result = body(file);
        blocking_call(file.attr(close));
        return result;
    } catch (py::error_already_set&) {
        try {
            blocking_call(file.attr(close));
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

// open(file_path, "r")
py::object open_text(const Env& env, const py::handle& file_path);

// `with open(file_path, "r") as f: lines = f.readlines()`, as a tuple: walking the list itself
// would let an item's own code shrink it under the walk.
py::tuple read_lines(const Env& env, const py::handle& file_path);

// ---- The native road ----------------------------------------------------------------------

// File bytes without the zero-filling of a std::string: large sources are read whole.
struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity;
    explicit Buffer(std::size_t cap) : data(new char[cap]), capacity(cap) {}
    std::string_view view() const { return {data.get(), size}; }
    void grow();
};

// Reads `file_path` natively and hands its bytes, proven valid UTF-8, to scan(buffer), for a
// large file without the GIL: scan must touch no Python object. Nothing when Python must read the
// file (the default encoding is not UTF-8, the path is no plain str, the file is missing,
// unreadable, not regular or not valid UTF-8).
template <typename Scan>
auto scan_natively(const Env& env, const py::object& file_path, Scan scan)
    -> std::optional<decltype(scan(std::declval<Buffer&>()))>;

// ---- Details of scan_natively ---------------------------------------------------------------

namespace detail {

// What the native road needs from Python, taken with the GIL: the file-system path, or nothing.
std::optional<std::string> native_path(const Env& env, const py::object& file_path);

// The whole file; nothing when Python should open it instead. Touches no Python object.
std::optional<Buffer> read_regular_file(const std::string& path);

// Strict UTF-8 as Python's decoder takes it.
bool is_valid_utf8(std::string_view s);

inline constexpr std::size_t kReleaseGilBytes = 256 * 1024;

// The size stat() gives; 0 when it fails (the read then finds out why, or leaves it to Python).
std::size_t file_size(const std::string& path);

}  // namespace detail

template <typename Scan>
auto scan_natively(const Env& env, const py::object& file_path, Scan scan)
    -> std::optional<decltype(scan(std::declval<Buffer&>()))> {
    std::optional<std::string> path = detail::native_path(env, file_path);
    if (!path) return std::nullopt;
    std::optional<decltype(scan(std::declval<Buffer&>()))> result;
    auto read_and_scan = [&] {
        std::optional<Buffer> file = detail::read_regular_file(*path);
        if (file && detail::is_valid_utf8(file->view())) result = scan(*file);
    };
    // Only large files are read and scanned without the GIL. With 2,000 sources checked by as
    // many workers, releasing it for every file made the run 1.73-1.80 s against 1.24-1.29 s:
    // each hand-over sends the thread to the back of the queue for the lock.
    if (detail::file_size(*path) >= detail::kReleaseGilBytes) {
        without_gil(read_and_scan);
    } else {
        read_and_scan();
    }
    return result;
}

}  // namespace kestrun::migrate
