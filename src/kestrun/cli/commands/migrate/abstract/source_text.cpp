/*
 * Gives the migrate checks their source text by two roads. One calls Python's open and readlines
 * through blocking_call and returns a tuple of lines. The other supplies the steps scan_natively
 * strings together: native_path decides whether the native road applies, file_size picks whether
 * to release the GIL, read_regular_file loads the bytes and is_valid_utf8 accepts or refuses them.
 * An empty optional or a false from these steps sends the caller back to Python.
 */
#include "source_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrun::migrate {
using namespace kestrun::native;

using u8 = unsigned char;

// ---- Python's road ------------------------------------------------------------------------

py::object open_text(const Env& env, const py::handle& file_path) {
    const State& s = state_of(env);
    return blocking_call(s.builtins.attr(s.text.open), file_path, s.text.read_mode);
}

py::tuple read_lines(const Env& env, const py::handle& file_path) {
    return with_file(env, open_text(env, file_path), [&](const py::object& f) {
        return tuple_copy(blocking_call(f.attr(texts_of(env).readlines)));
    });
}

// ---- The native road ----------------------------------------------------------------------

void Buffer::grow() {
    // Only the filled bytes move over; the rest stays uninitialised. Capacity must not be 0, since
    // doubling would leave it there.
    std::unique_ptr<char[]> bigger(new char[capacity * 2]);
    std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity *= 2;
}

namespace detail {
namespace {

// Whether open(path, "r") decodes as strict UTF-8, without an EncodingWarning.
bool default_encoding_is_utf8(const State& s) {
    if (s.encoding.utf8_mode) return true;
    if (s.encoding.warn_default_encoding) return false;
    // Comparing the codec's name, not the locale's spelling, lets aliases of one encoding match.
    py::object codec = s.encoding.codec_lookup(s.encoding.locale_encoding());
    return equal(codec.attr(s.text.name), s.text.utf_8);
}

bool is_continuation(u8 c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Only a hint for the GIL decision: read_regular_file takes its own size from the open descriptor.
std::size_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

std::optional<std::string> native_path(const Env& env, const py::object& file_path) {
    if (!PyUnicode_CheckExact(file_path.ptr()) || !default_encoding_is_utf8(state_of(env)))
        return std::nullopt;
    PyObject* encoded = PyUnicode_EncodeFSDefault(file_path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();  // Python's open raises the genuine error
        return std::nullopt;
    }
    std::string path = checked<py::bytes>(encoded);
    // A NUL would cut c_str() short and open a different file.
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
        // With 100 bytes expected, a read of 100 into 101 ends the loop at once. Had the file
        // grown to 150, the first read fills 101, the buffer doubles to 202 and the next read
        // brings the last 49.
        Buffer buf(expected + 1);  // +1 sees a file that grew
        for (;;) {
            if (buf.size == buf.capacity) buf.grow();
            std::size_t want = buf.capacity - buf.size;
            ssize_t got = ::read(fd, buf.data.get() + buf.size, want);
            if (got < 0 && errno == EINTR) continue;
            // A failed read drops the partial bytes, leaving the result empty.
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
            // One high bit among the 32 bytes sends just the next character through the slow path;
            // then the block test is tried again.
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
            // The length test comes first, so a sequence cut off at the end is refused without
            // reading past it.
            if (left < 2 || !is_continuation(p[1])) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return false;
            // E0 9F BF would spell U+07FF, which fits in two bytes.
            if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
            if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) ||
                !is_continuation(p[3]))
                return false;
            if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
            // F4 90 80 80 would be 0x110000.
            if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
            p += 4;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character.
            return false;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace kestrun::migrate
