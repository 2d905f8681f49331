// Native scan of a Python source for the two patterns of the Python source check.
//
// It reproduces, byte for byte, what the module's compiled patterns give on the lines that
// Python's text reading would produce (UTF-8, universal newlines), in one pass over the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "matcher_text.hpp"
#include "source_text.hpp"

namespace kestrun::migrate {
using namespace kestrun::native;

// The pattern texts the scan reproduces; the check uses the scan only while the module's
// attributes still hold the patterns it compiled from them (still_own).
inline constexpr std::string_view kPlatformPattern =
    R"re(platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+))re";
inline constexpr std::string_view kGazrelPattern = R"re(os\s*==?\s*[\'\"][Gg]azrel[\'\"])re";

struct QuotedPlatform {
    std::size_t line;   // 1-based
    std::string value;  // UTF-8, leading and trailing quote characters stripped
};

struct SourceScan {
    std::vector<QuotedPlatform> quoted;  // in file order
    bool var_platform_refs = false;      // a bare value other than True/False was seen
    bool refs_gazrel = false;            // a line compares or assigns the retired os
};

// The scan of a file's valid UTF-8 bytes; its line breaks are translated in place. Touches no
// Python object.
SourceScan scan_python_source(Buffer& file);

// The scan of text whose line breaks are already "\n" only.
SourceScan scan_python_text(std::string_view text);

}  // namespace kestrun::migrate
