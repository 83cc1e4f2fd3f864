/*
 * Answers questions about recordings on disk: a newest-first list of media files under the
 * recordings root, and the size, date and sidecar data of a single file. A path handed in by a
 * caller goes through check_path_access first, which resolves links and accepts what lies in the
 * root or holds a grant; the later steps then work on the canonical path it returns, not on the
 * text given. The listing takes no path from outside, so it does its own link checks while it
 * walks. The root comes from LiveRecording and the grants from PathGrants, which grant_output_of
 * adds to. The functions at the end fetch these two states from the App and pass them on.
 */
#include "commands/recordings/library.hpp"

#include "core/errno_text.hpp"
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <system_error>
#include <utility>

#include "app/path_grants.hpp"
#include "commands/recordings/session_media.hpp"
#include "core/file_io.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {

// Without a value the key is left out altogether, not written as null, so a reader of the JSON
// must expect it to be missing.
template <class T>
void put_optional(core::json::Value& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// A duration that is not a finite number is written as null (the JSON writer refuses NaN).
void put_duration(core::json::Value& j, const std::optional<double>& d) {
    // Three outcomes: no duration leaves the key out, a finite one is written as a number, and NaN
    // or infinity gives a key holding null.
    if (!d) return;
    if (std::isfinite(*d)) j["duration_secs"] = *d;
    else j["duration_secs"] = nullptr;
}

}  // namespace


bool lies_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// On success the optional holds the path to use, and the callers below dereference it without a
// further test. That path may name a file that does not exist, so each caller still has to handle
// a failing lookup.
std::expected<std::optional<fs::path>, std::string> check_path_access(LiveRecording& state, const app::PathGrants& grants,
                                                                     const std::string& path, Access kind) {
    using Result = std::expected<std::optional<fs::path>, std::string>;
    const std::string_view outside = kind == Access::deleting ? kOutsideForDeleting : kOutsideForReading;
    const fs::path given(path);
    if (path.empty() || !given.is_absolute()) return std::unexpected(std::string(kNotAbsolute));
    std::optional<fs::path> root_canonical;
    // Failing to learn the root ends the check even for a granted path. A root that is known but
    // cannot be resolved, for instance because its folder is not there yet, only leaves
    // root_canonical empty: nothing then counts as inside it, and grants still work.
    if (auto root = state.root(); !root) return std::unexpected(root.error());
    else {
        std::error_code ec;
        fs::path r = fs::canonical(fs::path(*root), ec);
        if (!ec) root_canonical = std::move(r);
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(given, ec);
    if (ec) {
        // Only a missing name in a folder of the root: a link that leads nowhere, a /proc entry that
        // is not a file or a folder that cannot be read are refused.
        if (ec != std::errc::no_such_file_or_directory || core::io::info(given, false))
            return std::unexpected(std::string(outside));
        // The name itself cannot be resolved, so its folder is, and the result must lie in the
        // root. Grants are not consulted for a missing file.
        auto target = app::canonical_folder_and_name(given);
        if (!target || !root_canonical || !lies_within(*target, *root_canonical))
            return std::unexpected(std::string(outside));
        return Result(std::move(*target));
    }
    // A FIFO, socket or device is never a recording: reading one could block or never end.
    auto info = core::io::info(canonical);
    if (!info) return std::unexpected(std::string(outside));
    // Listing wants a folder, the other kinds a regular file. This is tested before the place is,
    // so a folder outside the root asked for as a file is answered with kNotAFile rather than the
    // outside message.
    if (info->kind != (kind == Access::listing ? core::io::Kind::directory : core::io::Kind::regular))
        return std::unexpected(std::string(kind == Access::listing ? kNotAFolder : kNotAFile));
    if (root_canonical && lies_within(canonical, *root_canonical)) return Result(std::move(canonical));
    // The grant is looked up by the canonical path, the same form in which grant_output_of stores
    // it.
    if (grants.is_path_granted(canonical)) return Result(std::move(canonical));
    return std::unexpected(std::string(outside));
}

// Lets a file made from another be opened afterwards. The grant is given when the output lies in
// the input's own folder, as /a/cut.mp4 beside /a/clip.mp4, or anywhere in the root. In other
// cases, and on failure, it returns silently without a grant.
void grant_output_of(LiveRecording& state, app::PathGrants& grants, const fs::path& input, const fs::path& output) {
    // Looked up without following a link, so an output that is itself a link gets no grant for
    // whatever it points to.
    if (auto info = core::io::info(output, false); !info || info->kind != core::io::Kind::regular) return;
    std::error_code ec;
    const fs::path canonical = fs::canonical(output, ec);
    if (ec) return;
    // The output's side is canonical, so the input must be too for this to match; one reached
    // through a link falls through to the root test.
    if (canonical.parent_path() == input.parent_path()) {
        grants.grant_path(canonical);
        return;
    }
    auto root = state.root();
    if (!root) return;
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    if (!ec && lies_within(canonical, root_canonical)) grants.grant_path(canonical);
}

namespace {

// The first sidecar in the file's folder, its parent or its grandparent; with a root, none above it.
std::optional<fs::path> nearest_sidecar(const fs::path& path, const fs::path* root) {
    fs::path dir = path.parent_path();
    // For /rec/s1/clips/a.mp4 this tries /rec/s1/clips, then /rec/s1, then /rec. With the root
    // /rec/s1 it ends before /rec, because lies_within fails there.
    for (int i = 0; i < 3 && !dir.empty() && (!root || lies_within(dir, *root)); ++i) {
        fs::path candidate = dir / kSidecarName;
        // Looked at without following a link (the path is canonical); the read does the same, so a
        // folder swapped after the check answers nothing rather than a sidecar from elsewhere.
        if (auto info = core::io::info_no_links(candidate); info && info->kind == core::io::Kind::regular) return candidate;
        fs::path up = dir.parent_path();
        // The parent of the top folder is the top folder itself, so without this the same place
        // would be tried again.
        if (up == dir) break;
        dir = std::move(up);
    }
    return std::nullopt;
}

// read_sidecar takes the folder, not the sidecar's own path, hence the parent here.
std::optional<RecordingMeta> read_found(const std::optional<fs::path>& found) {
    if (!found) return std::nullopt;
    return read_sidecar(found->parent_path());
}

}  // namespace

std::optional<fs::path> find_sidecar_for(const fs::path& given, const fs::path& given_root) {
    // Never above the root: a sidecar there is nobody's recording, and the stream marks would
    // rewrite it. A file outside the root (one picked in a dialog) has none to write.
    const fs::path path = given.lexically_normal(), root = given_root.lexically_normal();
    // The empty test must come first: canonical_root returns an empty path on failure, and
    // lies_within would take every path as inside it.
    if (root.empty() || !lies_within(path, root)) return std::nullopt;
    return nearest_sidecar(path, &root);
}

std::optional<RecordingMeta> read_sidecar_for(const fs::path& path, const fs::path& root) {
    return read_found(find_sidecar_for(path, root));
}

// Searches with no root as a limit, for files that may lie outside it by a grant. The path should
// have passed check_path_access, as it has in both callers here.
std::optional<RecordingMeta> read_sidecar_beside(const fs::path& path) {
    return read_found(nearest_sidecar(path.lexically_normal(), nullptr));
}

// An empty path means the root is unknown or could not be resolved; callers must test for it
// before using it with lies_within.
fs::path canonical_root(LiveRecording& state) {
    auto root = state.root();
    if (!root) return {};
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(*root), ec);
    return ec ? fs::path() : canonical;
}

void to_json(core::json::Value& j, const RecentRecording& r) {
    j = core::json::Value::object();
    j["file_path"] = r.file_path;
    j["file_name"] = r.file_name;
    // Unlike started_at_iso, the session name is always present, as null when the file lies in no
    // session folder.
    j["session_name"] = r.session_name ? core::json::Value(*r.session_name) : core::json::Value(nullptr);
    j["size_bytes"] = r.size_bytes;
    j["modified_at_epoch_ms"] = r.modified_at_epoch_ms;
    put_optional(j, "started_at_iso", r.started_at_iso);
    put_duration(j, r.duration_secs);
}

void to_json(core::json::Value& j, const FileMetadata& m) {
    j = core::json::Value::object();
    j["file_path"] = m.file_path;
    j["file_name"] = m.file_name;
    j["size_bytes"] = m.size_bytes;
    j["modified_at_epoch_ms"] = m.modified_at_epoch_ms;
    put_optional(j, "started_at_iso", m.started_at_iso);
    put_duration(j, m.duration_secs);
}

// Three results: nullopt means this is no recording and the listing skips it, an error ends the
// whole listing, and a value is an entry to show.
std::optional<std::expected<RecentRecording, std::string>> recent_recording_entry(const fs::path& root,
                                                                                 const fs::path& path) {
    using Entry = std::expected<RecentRecording, std::string>;
    if (!is_media_file(path)) return std::nullopt;
    if (path.filename().string().starts_with(kKeptRemuxPrefix)) return std::nullopt;
    auto info = core::io::info(path);
    if (!info) {
        // Gone between the listing and now (or a dangling link): not a recording any more.
        if (info.error() == ENOENT) return std::nullopt;
        return Entry(std::unexpected(core::errno_text(info.error())));
    }
    if (info->kind != core::io::Kind::regular) return std::nullopt;
    RecentRecording r;
    r.file_path = core::unicode::path_text_lossy(path);
    r.file_name = core::unicode::path_text(path.filename()).value_or("recording");
    r.size_bytes = info->size;
    r.modified_at_epoch_ms = static_cast<std::int64_t>(core::time_text::epoch_ms(info->modified));
    fs::path rest = path.lexically_relative(root);
    // The first folder below the root names the session. With the root /rec, /rec/s1/a.mp4 gives
    // "s1/a.mp4", two parts, so "s1"; /rec/a.mp4 gives one part and no session.
    if (!rest.empty() && *rest.begin() != ".." && std::distance(rest.begin(), rest.end()) >= 2)
        r.session_name = core::unicode::path_text(*rest.begin());
    // Sidecars are read with no link on the way: from the file's canonical place (a link inside the
    // root leads the listing there too), never above the canonical root.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    const fs::path root_canonical = ec ? fs::path() : fs::canonical(root, ec);
    // ec covers both lookups, as the second runs only if the first worked. A failure costs the
    // entry its start time and duration, not its place in the list.
    if (!ec) {
        if (auto meta = read_sidecar_for(canonical, root_canonical)) {
            r.started_at_iso = meta->started_at_iso;
            r.duration_secs = meta->duration_secs;
        }
    }
    return Entry(std::move(r));
}

std::expected<std::vector<RecentRecording>, std::string> recent_recordings_under(const fs::path& root,
                                                                               std::size_t limit) {
    std::vector<RecentRecording> found;
    auto root_info = core::io::info(root);
    // A root that cannot be looked up gives an empty list, not an error, so a program that has
    // recorded nothing yet shows no failure.
    if (!root_info) return found;
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(root, ec);
    if (ec) return found;

    // Folders are remembered by device and inode, so a link loop or a second way into the same
    // folder is walked once.
    std::set<std::pair<std::uint64_t, std::uint64_t>> visited{{root_info->device, root_info->inode}};
    // Folders wait on this stack instead of being walked by recursion, so depth is not bound by
    // the call stack. The root is already in the visited set, so a link back to it is not walked
    // again.
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(dir, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) continue;  // removed while we walked
            return std::unexpected(ec.message());
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(ec.message());
            const fs::path p = it->path();
            auto info = core::io::info(p);
            if (!info) {
                if (info.error() == ENOENT) continue;  // vanished, or a dangling link
                return std::unexpected(core::errno_text(info.error()));
            }
            if (info->kind == core::io::Kind::directory) {
                // Folders of this name are skipped with all they hold, at any depth.
                if (p.filename() == "buffer") continue;
                if (!visited.insert({info->device, info->inode}).second) continue;
                // A link that leads out of the root would list files the file commands then refuse.
                fs::path target = fs::canonical(p, ec);
                if (ec) {
                    if (ec == std::errc::no_such_file_or_directory) continue;
                    return std::unexpected(ec.message());
                }
                if (!lies_within(target, root_canonical)) continue;
                // The path as listed is pushed, not its resolved target, so the entries below keep
                // a path under the given root, from which the session name is taken.
                stack.push_back(p);
                continue;
            }
            // The same rule for files: a link whose target lies outside the root, or cannot be
            // resolved, is left out without ending the listing.
            if (it->is_symlink(ec) && !ec) {
                fs::path target = fs::canonical(p, ec);
                if (ec || !lies_within(target, root_canonical)) continue;
            }
            auto entry = recent_recording_entry(root, p);
            if (!entry) continue;
            if (!*entry) return std::unexpected(entry->error());
            found.push_back(std::move(**entry));
        }
        // A failed increment turns the iterator into the end one, which leaves the loop before the
        // check at its top can run; the error is caught here, so a folder read only in part is not
        // passed off as complete.
        if (ec) return std::unexpected(ec.message());
    }
    // Newest first; files with equal times keep the order in which the walk found them.
    std::stable_sort(found.begin(), found.end(), [](const RecentRecording& a, const RecentRecording& b) {
        return a.modified_at_epoch_ms > b.modified_at_epoch_ms;
    });
    // Cut only after the sort, since the newest file may be the last one found.
    if (found.size() > limit) found.resize(limit);
    return found;
}

std::expected<std::vector<RecentRecording>, std::string> recent_recordings(LiveRecording& state) {
    auto root = state.root();
    if (!root) return std::unexpected(root.error());
    return recent_recordings_under(fs::path(*root));
}

std::expected<FileMetadata, std::string> file_metadata(LiveRecording& state, const app::PathGrants& grants,
                                                       const std::string& file_path) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    const fs::path path(file_path);
    const fs::path& target = **access;
    auto info = core::io::info(target);
    // A missing name inside the root passes the access check, so it ends here as an error. The two
    // functions below treat the same case differently: recording_meta answers kFileDoesNotExist,
    // and file_size_of succeeds with no value.
    if (!info) return std::unexpected(fmt::format("Failed to read file metadata: {}", core::errno_text(info.error())));
    // The kind is tested again because a name that was missing during the access check, whose kind
    // was thus never looked at, may have appeared since.
    if (info->kind != core::io::Kind::regular) return std::unexpected(std::string(kNotAFile));
    FileMetadata m;
    // Path and name go back as the caller wrote them, while size, date and sidecar come from the
    // resolved target. For a link the two can differ.
    m.file_path = file_path;
    m.file_name = path.has_filename() ? core::unicode::path_text(path.filename()).value_or("video") : "video";
    m.size_bytes = info->size;
    m.modified_at_epoch_ms = static_cast<std::int64_t>(core::time_text::epoch_ms(info->modified));
    if (auto meta = read_sidecar_beside(target)) {
        m.started_at_iso = meta->started_at_iso;
        m.duration_secs = meta->duration_secs;
    }
    return m;
}

std::expected<std::optional<RecordingMeta>, std::string> recording_meta(LiveRecording& state, const app::PathGrants& grants,
                                                                        const std::string& file_path) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    if (!core::io::info(**access)) return std::unexpected(std::string(kFileDoesNotExist));
    return read_sidecar_beside(**access);
}

std::expected<std::optional<std::uint64_t>, std::string> file_size_of(LiveRecording& state, const app::PathGrants& grants,
                                                                      const std::string& file_path) {
    using Result = std::expected<std::optional<std::uint64_t>, std::string>;
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    auto info = core::io::info(**access);
    if (!info) {
        // Only a missing file counts as "no size"; any other failure is reported with its cause.
        if (info.error() == ENOENT) return Result(std::nullopt);
        return std::unexpected(fmt::format("Failed to stat {}: {}", file_path, core::errno_text(info.error())));
    }
    return Result(info->size);
}

std::expected<std::vector<RecentRecording>, std::string> get_recent_recordings(ipc::App& app) {
    return recent_recordings(app.state<LiveRecording>());
}
std::expected<FileMetadata, std::string> get_file_metadata(ipc::App& app, std::string file_path) {
    return file_metadata(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
}
std::expected<std::optional<RecordingMeta>, std::string> get_recording_meta(ipc::App& app, std::string file_path) {
    return recording_meta(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
}
std::expected<std::optional<std::uint64_t>, std::string> file_size(ipc::App& app, std::string file_path) {
    return file_size_of(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path);
}

}  // namespace lorvek::commands::record
