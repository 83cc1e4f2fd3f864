// Reading files into memory (whole, or a range of a file that may still grow) and deleting them.
// Files are opened without blocking on a FIFO or a device: anything but a regular file or a folder
// is refused before a byte is read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/recordings/live_recording.hpp"
#include "core/child_process.hpp"
#include "ipc/call.hpp"

namespace lorvek::commands::record {

inline constexpr std::uint64_t kTextFileLimit = 268'435'456;  // 256 MiB, that size still accepted
// One range read answers at most this much; the page reads slices of a few MiB.
inline constexpr std::uint64_t kMaxRangeRead = 16ull * 1024 * 1024;
// A whole file read into one reply (read_file_bytes, read_recording_file) is at most this large;
// anything bigger is read in ranges or handed to the program's own uploader.
inline constexpr std::uint64_t kMaxWholeRead = 64ull * 1024 * 1024;
inline constexpr std::string_view kTextTooLarge = "Selected text file is too large to import.";
inline constexpr std::string_view kStillRecording = "Cannot upload a recording while it is still in progress.";
inline constexpr std::string_view kNoRecordedFile = "No recorded file is available to upload.";

// Opens a canonical path (as the path rule answers it) for reading only, following no link on the
// way: a folder swapped for a link since the check is refused. The error is the system's text ("not
// a regular file" for a FIFO, socket or device, which could block or never end). A read that goes on from `reading_from` past the start
// keeps to the file its reader began on, should that have been replaced since.
std::expected<core::UniqueFd, std::string> open_for_reading(const std::string& path, std::uint64_t reading_from = 0);

// A file the path rule lets through, opened without following a link on the way, for a tool (ffmpeg,
// ffprobe) that is handed `tool_path`: it then reads this very file whatever becomes of its name.
struct CheckedInput {
    core::UniqueFd fd;
    std::filesystem::path canonical;
    std::string tool_path;
};
// nullopt for a missing file; a FIFO, device or folder is kNotAFile.
std::expected<std::optional<CheckedInput>, std::string> open_checked_input(LiveRecording& state, const app::PathGrants& grants,
                                                                         const std::string& path);

// Up to `len` bytes from `offset`, cut at the length measured now. `shown` names the file in
// messages. A range above kMaxRangeRead is refused with a clear text instead of being allocated.
std::expected<std::vector<std::uint8_t>, std::string> read_range(int fd, std::string_view shown, std::uint64_t offset,
                                                                 std::uint64_t len);
// The whole file, refused past `limit` bytes (also when it grows past them while being read); the
// error is the system's text (also when memory runs out).
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::string& path, std::uint64_t limit);
std::expected<std::vector<std::uint8_t>, std::string> read_whole(int fd, std::uint64_t limit);

std::expected<ipc::RawBytes, std::string> file_bytes(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path);
std::expected<ipc::RawBytes, std::string> file_range(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path,
                                                     std::uint64_t offset, std::uint32_t len);
std::expected<std::string, std::string> text_file(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path);
std::expected<ipc::RawBytes, std::string> recording_file(LiveRecording& state, const std::optional<std::string>& file_path);
std::expected<void, std::string> remove_file(LiveRecording& state, const app::PathGrants& grants, const std::string& file_path);
std::expected<void, std::string> remove_recording_file(LiveRecording& state, const std::string& file_path);

// The commands.
std::expected<ipc::RawBytes, std::string> read_file_bytes(ipc::App& app, std::string file_path);
std::expected<ipc::RawBytes, std::string> read_file_range(ipc::App& app, std::string file_path, std::uint64_t offset,
                                                          std::uint32_t len);
std::expected<std::string, std::string> read_text_file(ipc::App& app, std::string file_path);
std::expected<ipc::RawBytes, std::string> read_recording_file(ipc::App& app, std::optional<std::string> file_path);
std::expected<void, std::string> delete_file(ipc::App& app, std::string file_path);
std::expected<void, std::string> delete_recording_file(ipc::App& app, std::string file_path);

}  // namespace lorvek::commands::record
