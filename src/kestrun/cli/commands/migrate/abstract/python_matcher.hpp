// Native scan of a Python source for the two patterns of the Python source check.
//
// It reproduces, byte for byte, what the module's compiled patterns give on the lines that
// Python's text reading would produce (UTF-8, universal newlines). Anything it cannot prove
// identical (a file that is not a plain readable regular file, bytes that are not valid
// UTF-8) is left to the Python path, so that the genuine error is raised there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::migrate {

// The pattern texts the scan reproduces; the check uses the scan only while the module's
// attributes are patterns compiled from exactly these texts with the default flags.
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

// Reads and scans `path` (file-system encoded). No Python object is touched, so the caller
// may release the GIL. std::nullopt: let Python read the file.
std::optional<SourceScan> scan_python_file(const std::string& path);

// The scan of decoded-and-validated text whose line breaks are already "\n" only.
SourceScan scan_python_text(std::string_view text);

}  // namespace kestrun::migrate
