/*
 * Answers whether a path was picked, named as a save target or written as an output, by looking up
 * its resolved form in one of four sets behind a single mutex. Existing paths are resolved whole;
 * save targets and outputs keep their last name as given, since the file may not exist yet.
 * Lookups must resolve a path the same way as the call that stored it, or the two forms will not
 * match. Newly picked folders are also written to the picks file, which the constructor reads
 * back.
 */
#include "app/path_grants.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::app {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Entries are checked one by one, so a bad one is dropped without losing the others. A folder that
// no longer resolves to exactly the stored text, say because a parent became a symlink, is left
// out.
std::set<fs::path> read_picks(const fs::path& file) {
    std::set<fs::path> loaded;
    auto text = core::files::read_all(file);
    if (!text) return loaded;
    auto doc = core::json::parse_strict(*text);
    if (doc && doc->is_object() && doc->contains("picked_folders") && (*doc)["picked_folders"].is_array())
        for (const auto& item : (*doc)["picked_folders"])
            if (item.is_string()) {
                const fs::path p(item.get<std::string>());
                // Only absolute, canonical entries: the file is ours, but never trusted to widen.
                if (p.is_absolute() && canonical_of(p) == p) loaded.insert(p);
            }
    return loaded;
}

}  // namespace

// Reads through the member because `picks_file` has already been moved from. No lock is taken: no
// other thread can hold the object yet.
PathGrants::PathGrants(std::optional<fs::path> picks_file) : folders_file_(std::move(picks_file)) {
    if (folders_file_) folders_ = read_picks(*folders_file_);
}

// Rewrites the whole list from `folders_`. A failed write is only logged, so the pick still holds
// in memory for this run.
void PathGrants::write_folders() const {
    if (!folders_file_) return;
    core::json::Value list = core::json::Value::array();
    for (const auto& f : folders_) list.push_back(f.string());
    core::json::Value doc = core::json::Value::object();
    doc["picked_folders"] = std::move(list);
    auto text = core::json::write_pretty(doc);
    if (!text) return;
    std::error_code ec;
    fs::create_directories(folders_file_->parent_path(), ec);
    if (auto done = core::files::write_replace(*folders_file_, *text, 0600); !done)
        core::log::target("lorvek_lib")->warn("Could not remember the picked folder: {}", done.error());
}

// `set` is a pointer to member, which lets one locked lookup serve all four sets. Callers resolve
// the path first, so lookups touch the disk without holding the mutex.
bool PathGrants::contains(std::set<fs::path> PathGrants::*set, const std::optional<fs::path>& p) const {
    if (!p) return false;
    std::lock_guard lock(mutex_);
    return (this->*set).contains(*p);
}

// With `/home/u/link` pointing to `/data`, `/home/u/link/a.mp4` becomes `/data/a.mp4`. A trailing
// slash leaves no name and is refused, as are `.` and `..`, which would name a folder other than
// the one resolved.
std::optional<fs::path> canonical_folder_and_name(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
    const fs::path name = path.filename();
    if (name == "." || name == "..") return std::nullopt;
    auto folder = canonical_of(path.parent_path());
    if (!folder) return std::nullopt;
    return *folder / name;
}

void PathGrants::grant_path(const fs::path& path) {
    auto canonical = canonical_of(path);
    if (!canonical) return;
    std::error_code ec;
    const bool folder = fs::is_directory(*canonical, ec);
    std::lock_guard lock(mutex_);
    paths_.insert(*canonical);
    // `insert` reports whether the folder is new, so picking the same one again does not rewrite
    // the file.
    if (folder && folders_.insert(*canonical).second) write_folders();
}

bool PathGrants::is_path_granted(const fs::path& path) const { return contains(&PathGrants::paths_, canonical_of(path)); }

void PathGrants::grant_save_target(const fs::path& path) {
    auto target = canonical_folder_and_name(path);
    if (!target) return;
    std::lock_guard lock(mutex_);
    save_targets_.insert(std::move(*target));
}

bool PathGrants::is_save_target(const fs::path& path) const {
    return contains(&PathGrants::save_targets_, canonical_folder_and_name(path));
}

void PathGrants::note_created_output(const fs::path& path) {
    auto target = canonical_folder_and_name(path);
    if (!target) return;
    std::lock_guard lock(mutex_);
    outputs_.insert(*target);
    paths_.insert(std::move(*target));
}

bool PathGrants::is_created_output(const fs::path& path) const {
    return contains(&PathGrants::outputs_, canonical_folder_and_name(path));
}

bool PathGrants::is_picked_folder(const fs::path& folder) const {
    if (contains(&PathGrants::folders_, canonical_of(folder))) return true;
    // A picked folder that was removed since is still the user's choice: the start makes it anew.
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link in the folder's place counts as
    // present and is refused here.
    if (!folder.is_absolute() || fs::symlink_status(folder, ec).type() != fs::file_type::not_found) return false;
    return contains(&PathGrants::folders_, folder.lexically_normal());
}

std::vector<fs::path> PathGrants::picked_folders() const {
    std::lock_guard lock(mutex_);
    return {folders_.begin(), folders_.end()};
}

std::shared_ptr<PathGrants> make_path_grants() {
    std::optional<fs::path> file;
    if (auto dir = platform::app_config_dir()) file = *dir / "picked-folders.json";
    return std::make_shared<PathGrants>(std::move(file));
}

}  // namespace lorvek::app
