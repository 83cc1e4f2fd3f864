/*
 * Ties an upload to a recording through marks in its sidecar: video id, session id and file name.
 * Marking writes them, size probes and slice reads compare the video id, the listing rebuilds
 * unfinished uploads from them, and clearing removes them. Paths given by the page pass
 * check_path_access first, and the path it answers is the one used from there on. No marks are
 * cached between calls, so a folder that is moved carries its stream with it. The functions taking
 * the App fetch the shared state and forward to the ones above them.
 */
#include "commands/recordings/streams.hpp"

#include "core/errno_text.hpp"
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/file_access.hpp"
#include "commands/recordings/library.hpp"
#include "commands/recordings/set_aside.hpp"
#include "commands/recordings/sidecar.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {



// None when no recorder is held, no folder is set, or either question fails; a failure therefore
// reads as "not live" and does not stop the listing.
std::optional<fs::path> live_folder(LiveRecording& state) {
    auto held = state.recorder_held();
    if (!held || !*held) return std::nullopt;
    auto dir = state.folder();
    if (!dir || !*dir) return std::nullopt;
    return fs::path(**dir);
}

// The folders themselves, links not followed (the path is canonical).
void list_folders(const fs::path& dir, std::vector<fs::path>& out) {
    // A folder that is missing or can't be listed adds nothing, so a root without a "saved" folder
    // is no error. Names are appended, which lets one vector collect several parents.
    auto entries = core::io::list_directory_no_links(dir);
    if (!entries) return;
    for (const auto& e : *entries)
        if (e.kind == core::io::Kind::directory) out.push_back(dir / e.name);
}

}  // namespace

// Only the file's own folder counts, read anew on every call.
std::expected<void, std::string> stream_check(const std::string& file_path, const std::string& video_id) {
    // A missing or invalid sidecar fails just like one that names another video.
    auto meta = read_sidecar(fs::path(file_path).parent_path());
    if (meta && meta->stream_video_id && *meta->stream_video_id == video_id) return {};
    return std::unexpected(fmt::format("{} is no longer the recording streamed into {}", file_path, video_id));
}

// Here an unknown size is written as an explicit null, so the key is present in either case; 0
// means a file that exists and is empty.
void to_json(core::json::Value& j, const PendingStream& p) {
    j = core::json::Value::object();
    j["file_path"] = p.file_path;
    j["video_id"] = p.video_id;
    j["session_id"] = p.session_id;
    j["size"] = p.size ? core::json::Value(*p.size) : core::json::Value(nullptr);
    j["fragmented"] = p.fragmented;
    j["live"] = p.live;
}

// Success with no size means the file is gone but its folder still carries the mark. Any stat
// failure other than ENOENT is an error, so a file that merely can't be reached is not reported as
// gone.
std::expected<std::optional<std::uint64_t>, std::string> stream_size(LiveRecording& state, const app::PathGrants& grants,
                                                                     const std::string& file_path, const std::string& video_id) {
    using Result = std::expected<std::optional<std::uint64_t>, std::string>;
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    const std::string target = (*access)->string();
    std::optional<std::uint64_t> size;
    if (auto info = core::io::info(target)) size = info->size;
    else if (info.error() != ENOENT)
        return std::unexpected(fmt::format("Failed to stat {}: {}", file_path, core::errno_text(info.error())));
    if (auto ok = stream_check(target, video_id); !ok) return std::unexpected(ok.error());
    return Result(size);
}

std::expected<ipc::RawBytes, std::string> stream_range(LiveRecording& state, const app::PathGrants& grants,
                                                       const std::string& file_path, const std::string& video_id, std::uint64_t offset,
                                                       std::uint32_t len) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    // Opened before the mark is checked: the descriptor stays on this file even if the name is
    // moved or replaced afterwards, and the check then judges the folder as it stands after the
    // open. Checking first would leave a gap in which another file could take the name.
    auto fd = open_for_reading((*access)->string());
    if (!fd) return std::unexpected(fmt::format("Failed to open {}: {}", file_path, fd.error()));
    if (auto ok = stream_check((*access)->string(), video_id); !ok) return std::unexpected(ok.error());
    auto bytes = read_range(fd->get(), file_path, offset, len);
    if (!bytes) return std::unexpected(bytes.error());
    return ipc::RawBytes{std::move(*bytes)};
}

std::expected<std::vector<PendingStream>, std::string> pending_streams(LiveRecording& state, const app::PathGrants& grants,
                                                                       const std::optional<std::string>& output_dir) {
    fs::path root;
    // A text of white space only counts as no folder given and falls back to the recorder's own
    // root. Only a folder named by the page needs the listing check.
    if (output_dir && !core::unicode::trim_white_space(*output_dir).empty()) {
        auto access = check_path_access(state, grants, *output_dir, Access::listing);
        if (!access) return std::unexpected(access.error());
        root = **access;
    } else {
        root = canonical_root(state);
        if (root.empty()) return std::vector<PendingStream>{};  // no root yet: nothing was streamed
    }
    // Asked once before the scan, so all entries are compared with the same answer.
    const auto live = live_folder(state);

    // Just the direct children of the root and of root/saved are looked at. Sorting makes the
    // result independent of the order in which the directory lists them.
    std::vector<fs::path> candidates;
    list_folders(root, candidates);
    list_folders(root / "saved", candidates);
    std::sort(candidates.begin(), candidates.end());

    std::vector<PendingStream> streams;
    for (const auto& folder : candidates) {
        auto meta = read_sidecar(folder);
        // Both ids are required, since an entry carries them as plain text with no way to say that
        // one is missing.
        if (!meta || !meta->stream_video_id || !meta->stream_session_id) continue;
        PendingStream p;
        const fs::path file = folder / (meta->stream_file_name ? fs::path(*meta->stream_file_name)
                                                               : fs::path(kDefaultStreamFile));
        p.file_path = core::unicode::path_text_lossy(file);
        p.video_id = *meta->stream_video_id;
        p.session_id = *meta->stream_session_id;
        // Opened once, with no link on the way and without waiting on a FIFO; measured and read
        // through what was opened.
        auto opened = core::io::open(file, {.access = core::io::Access::read, .nonblocking = true, .no_links = true});
        auto info = opened ? core::io::info(opened->get()) : core::io::Result<core::io::FileInfo>(std::unexpected(opened.error()));
        // A file that is missing, can't be opened or isn't regular still gives an entry, with no
        // size and fragmented false, so the caller learns of the stream even when its capture is
        // gone.
        if (info && info->kind == core::io::Kind::regular) {
            p.size = info->size;
            auto boxes = capture::list_top_level_boxes(core::io::descriptor_path(opened->get()));
            // A fragmented MP4 has moof boxes at the top level: ftyp, moov, moof, mdat gives true,
            // while ftyp, moov, mdat gives false. A box list that can't be read also gives false.
            p.fragmented = boxes && std::find(boxes->begin(), boxes->end(), "moof") != boxes->end();
        }
        p.live = live && *live == folder;
        streams.push_back(std::move(p));
    }
    return streams;
}

// Marks left by an earlier stream are overwritten without a comparison, so the last call wins and
// stream_check then refuses the earlier video id.
std::expected<void, std::string> mark_stream(LiveRecording& state, const app::PathGrants& grants,
                                             const std::string& file_path, const std::string& video_id, const std::string& session_id) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    const fs::path target = **access;
    auto sidecar = find_sidecar_for(target, canonical_root(state));
    if (!sidecar) return std::unexpected(fmt::format("No recording sidecar beside {}", file_path));
    const fs::path folder = sidecar->parent_path();
    if (folder.empty()) return std::unexpected(std::string(kSidecarHasNoFolder));
    const fs::path name = target.filename();
    // For a missing or invalid sidecar the rewrite answers false, not an error. The flag carries
    // that out of the builder, which has run by the time the call returns, so a mark that was not
    // stored is reported.
    bool readable = true;
    auto wrote = rewrite_checked_sidecar(folder, [&](std::optional<RecordingMeta> meta) -> std::optional<RecordingMeta> {
        if (!meta) {
            readable = false;
            return std::nullopt;
        }
        meta->stream_video_id = video_id;
        meta->stream_session_id = session_id;
        // Without a file name the old one must go too, or it would be paired with the new stream;
        // pending_streams then falls back to capture.mp4.
        if (name.empty()) meta->stream_file_name.reset();
        else meta->stream_file_name = core::unicode::path_text_lossy(name);
        return meta;
    });
    if (!wrote) return std::unexpected(wrote.error());
    if (!readable)
        return std::unexpected(
            fmt::format("Unreadable recording sidecar at {}", core::unicode::path_text_lossy(*sidecar)));
    return {};
}

// Clearing can be repeated: no sidecar, no marks or another stream's marks all count as success
// and change nothing. Without a video id, whichever stream is marked gets cleared.
std::expected<void, std::string> clear_stream(LiveRecording& state, const app::PathGrants& grants,
                                              const std::string& file_path, const std::optional<std::string>& video_id,
                                              void (*remux)(fs::path)) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    const fs::path target = **access;
    auto sidecar = find_sidecar_for(target, canonical_root(state));
    if (!sidecar) return {};
    const fs::path folder = sidecar->parent_path();
    if (folder.empty()) return {};
    auto wrote = rewrite_checked_sidecar(folder, [&](std::optional<RecordingMeta> meta) -> std::optional<RecordingMeta> {
        if (!meta) return std::nullopt;
        // Answering none makes the rewrite report false, which also keeps a repeated clear from
        // starting the remux again.
        if (!meta->stream_video_id && !meta->stream_session_id) return std::nullopt;
        // Marks of another stream are not ours to clear.
        if (video_id && meta->stream_video_id != *video_id) return std::nullopt;
        meta->stream_video_id.reset();
        meta->stream_session_id.reset();
        meta->stream_file_name.reset();
        return meta;
    });
    if (!wrote) return std::unexpected(wrote.error());
    // Holds for saved/recording_x/capture.mp4, whose folder lies directly in "saved", but not for
    // recording_x directly under the root. The marks must be gone before the remux starts: it
    // turns the capture into a regular MP4, and with the marks removed stream_check refuses slice
    // reads at offsets that belonged to the old layout.
    if (*wrote && folder.parent_path().filename() == "saved") {
        std::error_code ec;
        // With the error code a file that is gone or can't be examined gives false instead of
        // throwing, and the clear still succeeds.
        if (fs::is_regular_file(target, ec)) {
            // The background finish can outlast this call, so it is handed shared ownership of the
            // capture files.
            if (remux) remux(target);
            else spawn_remux_kept_capture(state.shared_files(), target);
        }
    }
    return {};
}

std::expected<std::optional<std::uint64_t>, std::string> stream_file_size(ipc::App& app, std::string file_path,
                                                                          std::string video_id) {
    return stream_size(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path, video_id);
}
std::expected<ipc::RawBytes, std::string> read_stream_range(ipc::App& app, std::string file_path, std::string video_id,
                                                            std::uint64_t offset, std::uint32_t len) {
    return stream_range(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path, video_id, offset, len);
}
std::expected<std::vector<PendingStream>, std::string> list_pending_streams(ipc::App& app,
                                                                            std::optional<std::string> output_dir) {
    return pending_streams(app.state<LiveRecording>(), app.state<app::PathGrants>(), output_dir);
}
std::expected<void, std::string> mark_recording_stream(ipc::App& app, std::string file_path, std::string video_id,
                                                       std::string session_id) {
    return mark_stream(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path, video_id, session_id);
}
std::expected<void, std::string> clear_recording_stream(ipc::App& app, std::string file_path,
                                                        std::optional<std::string> video_id) {
    // No remux function is passed, so a cleared capture in saved/ goes to the background finish.
    return clear_stream(app.state<LiveRecording>(), app.state<app::PathGrants>(), file_path, video_id);
}

}  // namespace lorvek::commands::record
