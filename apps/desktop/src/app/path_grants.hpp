// Files the user picked in the shell's file dialogs during this run (and outputs the media commands
// hand out): the file commands' path rule accepts these besides the recordings root. Folders picked
// in the folder dialog are remembered across runs: only they (or the default folder) may become the
// recordings root. `PathGrants` is a state record; the start-up makes the program's one with the
// picks file in the configuration folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace lorvek::app {

class PathGrants {
public:
    // `picks_file`: where picked folders are remembered (0600, written whole to a temporary file and
    // renamed). The picks already there are read; a missing or unreadable file counts as no picks.
    // nullopt: picks are kept for this run only.
    explicit PathGrants(std::optional<std::filesystem::path> picks_file = std::nullopt);

    // Canonicalises `path` and adds it to the grants; a path that cannot be canonicalised (it does
    // not exist yet, or a folder on the way cannot be read) is not added. A folder is also
    // remembered as a picked folder (and written to the picks file when there is one). Any thread.
    void grant_path(const std::filesystem::path& path);

    // True when the canonical form of `path` was granted. Any thread.
    bool is_path_granted(const std::filesystem::path& path) const;

    // A path the user named in the save dialog: it need not exist; its folder is made canonical. The
    // dialog asked before overwriting, so an output may replace it. Any thread.
    void grant_save_target(const std::filesystem::path& path);
    bool is_save_target(const std::filesystem::path& path) const;

    // An output this program wrote (an export): it may be read, and replaced by a later output.
    void note_created_output(const std::filesystem::path& path);
    bool is_created_output(const std::filesystem::path& path) const;

    // True when the canonical form of `folder` was picked in the folder dialog, in this run or an
    // earlier one.
    bool is_picked_folder(const std::filesystem::path& folder) const;

    // Every folder picked so far (canonical). Any thread.
    std::vector<std::filesystem::path> picked_folders() const;

private:
    bool contains(std::set<std::filesystem::path> PathGrants::*set, const std::optional<std::filesystem::path>& p) const;
    void write_folders() const;  // with the mutex held

    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
    std::set<std::filesystem::path> save_targets_;
    std::set<std::filesystem::path> outputs_;
    std::set<std::filesystem::path> folders_;
    std::optional<std::filesystem::path> folders_file_;
};

// The program's grants: picks remembered in picked-folders.json of the configuration folder (only
// for this run when there is no such folder).
std::shared_ptr<PathGrants> make_path_grants();

// `path` with its folder made canonical and its name kept; nullopt when the folder does not resolve.
std::optional<std::filesystem::path> canonical_folder_and_name(const std::filesystem::path& path);

}  // namespace lorvek::app
