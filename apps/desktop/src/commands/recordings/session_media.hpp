// What a session folder holds: the one media-file test of the whole program, file sizes, the media
// files of a folder newest first, and the seconds since a start instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::commands::record {

// The start of a finish's temporary file's name: never a recording of its own.
inline constexpr std::string_view kKeptRemuxPrefix = ".capture.remux-";

// By the extension alone, ASCII letters lower-cased: mp4, mkv, mov, avi, webm.
bool is_media_file(const std::filesystem::path& path);

// The size of a regular file (not a folder, not a symbolic link); absent otherwise.
std::optional<std::uint64_t> regular_file_size(const std::optional<std::filesystem::path>& path);

struct MediaEntry {
    std::string path;            // the full path as text
    std::int64_t modified_ms = 0;  // since the Unix epoch; 0 before it
};

// The media files directly in `dir` (a finish's temporary file is none), newest first (equal times keep the listing's order). A folder
// that does not exist lists as empty; an unreadable one gives the system's text.
std::expected<std::vector<MediaEntry>, std::string> list_session_media(const std::filesystem::path& dir);
// 0 without a folder.
std::expected<std::uint64_t, std::string> count_session_media(const std::optional<std::filesystem::path>& dir);

std::optional<double> elapsed_secs(const std::optional<std::chrono::steady_clock::time_point>& since);

// A path as text, with what is not valid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace lorvek::commands::record
