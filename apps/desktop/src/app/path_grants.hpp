// Files the user picked in the shell's file dialogs during this run (and outputs the media commands
// hand out): the file commands' path rule accepts these besides the recordings root. Folders picked
// in the folder dialog are remembered across runs: only they (or the default folder) may become the
// recordings root.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace lorvek::app {

// Canonicalises `path` and adds it to the process-wide grants; a path that cannot be canonicalised
// (it does not exist yet, or a folder on the way cannot be read) is not added. A folder is also
// remembered as a picked folder (and written to the picks file when one is set). Any thread.
void grant_path(const std::filesystem::path& path);

// True when the canonical form of `path` was granted. Any thread.
bool is_path_granted(const std::filesystem::path& path);

// A path the user named in the save dialog: it need not exist; its folder is made canonical. The
// dialog asked before overwriting, so an output may replace it. Any thread.
void grant_save_target(const std::filesystem::path& path);
bool is_save_target(const std::filesystem::path& path);

// An output this program wrote (an export): it may be read, and replaced by a later output.
void note_created_output(const std::filesystem::path& path);
bool is_created_output(const std::filesystem::path& path);

// True when the canonical form of `folder` was picked in the folder dialog, in this run or an
// earlier one.
bool is_picked_folder(const std::filesystem::path& folder);

// Where picked folders are remembered (0600, written whole to a temporary file and renamed). Reads
// the picks already there; a missing or unreadable file counts as no picks. nullopt: none kept.
// Every folder picked so far (canonical). Any thread.
std::vector<std::filesystem::path> picked_folders();
void set_picked_folders_file(std::optional<std::filesystem::path> file);

// `path` with its folder made canonical and its name kept; nullopt when the folder does not resolve.
std::optional<std::filesystem::path> canonical_folder_and_name(const std::filesystem::path& path);

}  // namespace lorvek::app
