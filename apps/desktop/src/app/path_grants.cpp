#include "app/path_grants.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace lorvek::app {
namespace {

namespace fs = std::filesystem;

struct PathGrants {
    std::mutex mutex;
    std::set<fs::path> paths;
    std::set<fs::path> save_targets;
    std::set<fs::path> outputs;
    std::set<fs::path> folders;
    std::optional<fs::path> folders_file;
};

PathGrants& grants() {
    static PathGrants g;
    return g;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Called with the mutex held.
void write_folders(const PathGrants& g) {
    if (!g.folders_file) return;
    core::json::Value list = core::json::Value::array();
    for (const auto& f : g.folders) list.push_back(f.string());
    core::json::Value doc = core::json::Value::object();
    doc["picked_folders"] = std::move(list);
    auto text = core::json::write_pretty(doc);
    if (!text) return;
    std::error_code ec;
    fs::create_directories(g.folders_file->parent_path(), ec);
    if (auto done = core::files::write_replace(*g.folders_file, *text, 0600); !done)
        core::log::target("lorvek_lib")->warn("Could not remember the picked folder: {}", done.error());
}

bool contains(std::set<fs::path> PathGrants::*set, const std::optional<fs::path>& p) {
    if (!p) return false;
    std::lock_guard lock(grants().mutex);
    return (grants().*set).contains(*p);
}

}  // namespace

std::optional<fs::path> canonical_folder_and_name(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
    const fs::path name = path.filename();
    if (name == "." || name == "..") return std::nullopt;
    auto folder = canonical_of(path.parent_path());
    if (!folder) return std::nullopt;
    return *folder / name;
}

void grant_path(const fs::path& path) {
    auto canonical = canonical_of(path);
    if (!canonical) return;
    std::error_code ec;
    const bool folder = fs::is_directory(*canonical, ec);
    std::lock_guard lock(grants().mutex);
    grants().paths.insert(*canonical);
    if (folder && grants().folders.insert(*canonical).second) write_folders(grants());
}

bool is_path_granted(const fs::path& path) { return contains(&PathGrants::paths, canonical_of(path)); }

void grant_save_target(const fs::path& path) {
    auto target = canonical_folder_and_name(path);
    if (!target) return;
    std::lock_guard lock(grants().mutex);
    grants().save_targets.insert(std::move(*target));
}

bool is_save_target(const fs::path& path) {
    return contains(&PathGrants::save_targets, canonical_folder_and_name(path));
}

void note_created_output(const fs::path& path) {
    auto target = canonical_folder_and_name(path);
    if (!target) return;
    std::lock_guard lock(grants().mutex);
    grants().outputs.insert(*target);
    grants().paths.insert(std::move(*target));
}

bool is_created_output(const fs::path& path) {
    return contains(&PathGrants::outputs, canonical_folder_and_name(path));
}

bool is_picked_folder(const fs::path& folder) {
    if (contains(&PathGrants::folders, canonical_of(folder))) return true;
    // A picked folder that was removed since is still the user's choice: the start makes it anew.
    std::error_code ec;
    if (!folder.is_absolute() || fs::symlink_status(folder, ec).type() != fs::file_type::not_found) return false;
    return contains(&PathGrants::folders, folder.lexically_normal());
}

std::vector<fs::path> picked_folders() {
    std::lock_guard lock(grants().mutex);
    return {grants().folders.begin(), grants().folders.end()};
}

void set_picked_folders_file(std::optional<fs::path> file) {
    std::set<fs::path> loaded;
    if (file) {
        if (auto text = core::files::read_all(*file)) {
            auto doc = core::json::parse_strict(*text);
            if (doc && doc->is_object() && doc->contains("picked_folders") && (*doc)["picked_folders"].is_array())
                for (const auto& item : (*doc)["picked_folders"])
                    if (item.is_string()) {
                        const fs::path p(item.get<std::string>());
                        // Only absolute, canonical entries: the file is ours, but never trusted to widen.
                        if (p.is_absolute() && canonical_of(p) == p) loaded.insert(p);
                    }
        }
    }
    std::lock_guard lock(grants().mutex);
    grants().folders = std::move(loaded);
    grants().folders_file = std::move(file);
}

}  // namespace lorvek::app
