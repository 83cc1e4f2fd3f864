// Unicode text helpers (ICU): White_Space trimming, full lower-casing, UTF-8 checks for paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorvek::core::unicode {

// Removes leading and trailing code points with the Unicode White_Space property.
std::string trim_white_space(std::string_view utf8);

// Full Unicode lower-case mapping (root locale; "İ" becomes "i̇", final sigma is handled).
std::string to_lower_full(std::string_view utf8);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's text: lossy (for logs and messages) or exact (absent when not valid UTF-8).
std::string path_text_lossy(const std::filesystem::path& p);
std::optional<std::string> path_text(const std::filesystem::path& p);

}  // namespace lorvek::core::unicode
