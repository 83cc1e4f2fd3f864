// The log facility: level info, lines to standard output and to a log file in the log folder; a
// file is set aside under a time-stamped name once it would pass 1,000,000 bytes, and no log file
// is ever deleted. One logger ("target") per module, e.g. "lorvek_lib::commands::record".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace lorvek::core::log {

inline constexpr std::size_t kMaxFileBytes = 1'000'000;
inline constexpr std::string_view kFileName = "lorvek.log";

// Adds the file output in `dir` (created if missing). Until then lines go to standard output
// only. Returns false, and warns on standard output, when the file cannot be opened.
bool init_file(const std::filesystem::path& dir, std::size_t max_file_bytes = kMaxFileBytes);

// The logger of one module; every target writes to the same outputs. Never null.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Extra outputs, for tests that read what was logged.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Writes out buffered lines of every output.
void flush();

}  // namespace lorvek::core::log
