#include "source_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrun::migrate {

using namespace native;
using u8 = unsigned char;

// ---- Python's road ------------------------------------------------------------------------

py::object open_text(const py::handle& file_path) {
    return py::module_::import("builtins").attr("open")(file_path, "r");
}

py::tuple read_lines(const py::handle& file_path) {
    return with_file(open_text(file_path),
                     [](const py::object& f) { return native::tuple_copy(f.attr("readlines")()); });
}

bool is_own_pattern(const native::Env& env, const char* name) {
    return env.global(name).is(env.global(kOwnPatterns)[name]);
}

// ---- The native road ----------------------------------------------------------------------

void Buffer::grow() {
    std::unique_ptr<char[]> bigger(new char[capacity * 2]);
    std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity *= 2;
}

std::size_t space_length(std::string_view s, std::size_t p) {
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
    for (std::size_t n; p < end && (n = space_length(s, p)) != 0;) p += n;
    return p;
}

namespace detail {
namespace {

// Whether open(path, "r") decodes as strict UTF-8, without an EncodingWarning.
bool default_encoding_is_utf8() {
    py::object flags = py::module_::import("sys").attr("flags");
    if (truthy(flags.attr("utf8_mode"))) return true;
    if (py::hasattr(flags, "warn_default_encoding") && truthy(flags.attr("warn_default_encoding")))
        return false;
    py::module_ locale_ = py::module_::import("_locale");
    py::object encoding = py::hasattr(locale_, "getencoding")
                              ? locale_.attr("getencoding")()
                              : py::module_::import("locale").attr("getpreferredencoding")(false);
    py::object name = py::module_::import("codecs").attr("lookup")(encoding).attr("name");
    return equal(name, py::str("utf-8"));
}

bool is_continuation(u8 c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

std::optional<std::string> native_path(const py::object& file_path) {
    if (!PyUnicode_CheckExact(file_path.ptr()) || !default_encoding_is_utf8()) return std::nullopt;
    PyObject* encoded = PyUnicode_EncodeFSDefault(file_path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();  // Python's open raises the genuine error
        return std::nullopt;
    }
    std::string path = checked<py::bytes>(encoded);
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::optional<Buffer> read_regular_file(const std::string& path) {
    // O_NONBLOCK: a FIFO under a source's name must not hang here; it goes to Python.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<Buffer> out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto expected = static_cast<std::size_t>(st.st_size);
        Buffer buf(expected + 1);  // +1 sees a file that grew
        for (;;) {
            if (buf.size == buf.capacity) buf.grow();
            std::size_t want = buf.capacity - buf.size;
            ssize_t got = ::read(fd, buf.data.get() + buf.size, want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            buf.size += static_cast<std::size_t>(got);
            // Short of the size fstat gave, go on to see 0; else spare that call.
            if (got == 0 || (static_cast<std::size_t>(got) < want && buf.size >= expected)) {
                out = std::move(buf);
                break;
            }
        }
    }
    ::close(fd);
    return out;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const u8*>(s.data());
    const u8* end = p + s.size();
    while (p < end) {
        if (end - p >= 32) {  // ASCII runs, 32 bytes a step
            std::uint64_t w[4];
            std::memcpy(w, p, 32);
            if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
                p += 32;
                continue;
            }
        }
        u8 c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::ptrdiff_t left = end - p;
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || !is_continuation(p[1])) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) ||
                !is_continuation(p[3]))
                return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace kestrun::migrate
