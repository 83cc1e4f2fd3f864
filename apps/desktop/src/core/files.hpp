// Whole-file reads and writes for the files the program owns.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvek::core::files {

struct ReadOptions {
    // More than this is refused: a file the program owns is never this large.
    std::size_t limit = 64u * 1024 * 1024;
    // No link anywhere on the path (for a canonical path), as io::OpenOptions::no_links.
    bool no_links = false;
};

// The whole file; the error is the system's text ("No such file or directory" …). Only a regular
// file is read: a FIFO or a device is refused at once, never waited on.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path, ReadOptions options = {});

// Writes `content` to a temporary file in the same folder, flushes it and renames it over
// `path`, so readers see the old or the new contents, never a mix. `mode` is applied exactly.
std::expected<void, std::string> write_replace(const std::filesystem::path& path, std::string_view content,
                                               unsigned mode = 0600);

// Renames `path` to "<name>.unreadable-<local stamp>" (with "-2", "-3" … on clashes) beside it.
std::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path);

// Before a file the program owns is overwritten: when `path` is a regular file and `problem` finds
// it unreadable (returns why), keeps it aside and logs that on `log_target`. The error is the
// rename's, and then the caller must not overwrite the file.
std::expected<void, std::string> keep_aside_if_unreadable(
    const std::filesystem::path& path,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& problem, std::string_view log_target);

}  // namespace lorvek::core::files
