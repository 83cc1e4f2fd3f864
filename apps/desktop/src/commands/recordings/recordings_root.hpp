// The recordings root: which folders a start may record into, and their creation.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/path_grants.hpp"
#include "commands/capture/recording_config.hpp"

namespace lorvek::commands::record {

// A root a start may use: the default recordings folder, or a folder the user picked in the folder
// dialog (in this run or an earlier one, as `grants` remembers). Anything else, and any relative
// path, is refused: the root widens what the file commands reach.
std::expected<void, std::string> check_recordings_root(const app::PathGrants& grants, const std::string& root);

// Creates the recordings root with its parents; the error is the system's text. The shared fallback
// under /tmp is made private (0700) and refused unless it is a real folder owned by this user.
std::expected<void, std::string> ensure_recordings_root(const std::filesystem::path& root);
// Creates `dir` (parent must exist) as 0700, or takes it when it is a real folder of this user
// (tightened to 0700); refuses a link or a folder of another user.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir);

// The existing root's canonical path: what the recorder makes, clears, moves and writes beneath it is
// reached from there with no link followed. The error is the system's text.
std::expected<std::filesystem::path, std::string> canonical_recordings_root(const std::filesystem::path& root);

// A folder operation's failure in words; a link met on the way (ELOOP) is told as such.
std::string folder_error_text(int error);
inline constexpr std::string_view kLinkInTheWay = "a link stands at its name or on its way, and Lorvek does not follow it";

}  // namespace lorvek::commands::record
