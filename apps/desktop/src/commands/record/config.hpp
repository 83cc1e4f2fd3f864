// The argument of start_recording read from its JSON value, its defaults, and the recordings root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/capture/recording_config.hpp"
#include "core/json.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kFallbackRoot = "/tmp/lorvek";

// An object (keys exactly as written, unknown ones skipped, missing ones at their defaults) or the
// twelve values by position; anything else is refused with the reader's reason.
std::expected<RecordingConfig, std::string> read_recording_config(const core::json::Value& v);

// The user's videos folder plus "lorvek", else /tmp/lorvek.
std::string default_output_dir();
RecordingConfig default_recording_config();
// The root a start uses: the configured one, or the default when none was given.
std::string output_dir_of(const RecordingConfig& config);

inline constexpr std::uint32_t kMaxFramerate = 240;

// A root a start may use: the default recordings folder, or a folder the user picked in the folder
// dialog (in this run or an earlier one). Anything else, and any relative path, is refused: the root
// widens what the file commands reach.
std::expected<void, std::string> check_recordings_root(const std::string& root);

// A frame rate above the cap is refused with a reason naming the field: a page could otherwise ask
// for one that loads the whole machine. Quality and bit rate are brought into range by the command
// line instead.
std::expected<void, std::string> check_recording_values(const RecordingConfig& config);

// Creates the recordings root with its parents; the error is the system's text. The shared fallback
// under /tmp is made private (0700) and refused unless it is a real folder owned by this user.
std::expected<void, std::string> ensure_recordings_root(const std::filesystem::path& root);
// Creates `dir` (parent must exist) as 0700, or takes it when it is a real folder of this user
// (tightened to 0700); refuses a link or a folder of another user.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir);

}  // namespace lorvek::commands::record
