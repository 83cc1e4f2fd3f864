#include "commands/recordings/sidecar.hpp"

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/pending_output.hpp"
#include "core/time_text.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/live_recording.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Held while a sidecar is read and rewritten: the sidecar at its name, locked (flock), so two
// rewrites through any App or process take turns. None when there is no sidecar yet (nothing to lose).
core::UniqueFd lock_sidecar(const fs::path& folder) {
    const fs::path file = sidecar_path(folder);
    // Another turn only when another rewrite has just replaced it.
    for (;;) {
        auto fd = core::io::open(file, {.access = core::io::Access::read, .nonblocking = true, .no_follow = true,
                                        .no_links = true});
        if (!fd) return {};
        if (!core::io::lock(fd->get(), core::io::Lock::exclusive, true)) return {};
        // Replaced while this one waited: the lock is on the old file.
        const auto held = core::io::info(fd->get());
        const auto named = core::io::info_no_links(file);
        if (!held || !named) return {};
        if (held->device == named->device && held->inode == named->inode) return std::move(*fd);
    }
}

std::optional<RecordingMeta> meta_from_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = core::json::parse_strict(*text);
    if (!value) return std::nullopt;
    auto meta = meta_from_json(*value);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

// A sidecar is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t kSidecarReadLimit = 4u * 1024 * 1024;

// Folders here are canonical (the root is made so at the start, page paths by their check): no link
// is followed on the way, so a folder swapped for one leads neither a read nor a write elsewhere.
// A FIFO or device at the name is refused at once, and an outsized file is not read.
std::optional<RecordingMeta> read_unlocked(const fs::path& folder) {
    auto text = core::files::read_all(sidecar_path(folder), {.limit = kSidecarReadLimit, .no_links = true});
    return meta_from_text(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

std::expected<void, std::string> write_unlocked(const fs::path& folder, const RecordingMeta& meta) {
    const fs::path file = sidecar_path(folder);
    const auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("Failed to write recording sidecar at {}: {}", path_text(file), why));
    };
    Value j;
    to_json(j, meta);
    auto text = core::json::write_pretty(j);
    if (!text) return failed(text.error());
    auto pending = core::io::PendingOutput::create(file, "sidecar", 0600);
    if (!pending) return failed(pending.error() == ELOOP ? "a folder on its path is a link" : core::errno_text(pending.error()));
    if (auto w = core::io::write_all(pending->fd(), *text); !w) return failed(core::errno_text(w.error()));
    if (auto w = core::io::sync(pending->fd()); !w) return failed(core::errno_text(w.error()));
    if (auto w = pending->place(true); !w) return failed(core::errno_text(w.error()));
    return {};
}

}  // namespace

fs::path sidecar_path(const fs::path& folder) { return folder / kSidecarName; }

std::expected<void, std::string> write_sidecar(const fs::path& folder, const RecordingMeta& meta) {
    const auto held = lock_sidecar(folder);
    return write_unlocked(folder, meta);
}

std::optional<RecordingMeta> read_sidecar(const fs::path& folder) {
    // Writes rename a whole file into place, so a read needs no lock.
    return read_unlocked(folder);
}

bool is_stream_marked(const std::optional<fs::path>& folder) {
    if (!folder) return false;
    auto meta = read_sidecar(*folder);
    return meta && meta->stream_video_id;
}

std::expected<bool, std::string> rewrite_sidecar(const fs::path& folder, const SidecarBuilder& build) {
    const auto held = lock_sidecar(folder);
    auto meta = build(read_unlocked(folder));
    if (!meta) return false;
    auto written = write_unlocked(folder, *meta);
    if (!written) return std::unexpected(written.error());
    return true;
}

std::expected<bool, std::string> rewrite_checked_sidecar(const fs::path& folder, const SidecarBuilder& build) {
    return rewrite_sidecar(folder, build);
}

std::expected<bool, std::string> update_sidecar(const fs::path& folder, const std::function<void(RecordingMeta&)>& change) {
    return rewrite_sidecar(folder, [&](std::optional<RecordingMeta> meta) {
        if (meta) change(*meta);
        return meta;
    });
}

std::vector<fs::path> complete_cut_off_sidecars(const fs::path& root, const CaptureLength& length) {
    std::vector<fs::path> done;
    // The folders as they are, links not followed: a link among them is nobody's recording.
    auto entries = core::io::list_directory_no_links(root);
    if (!entries) return done;
    std::vector<fs::path> folders;
    for (const auto& e : *entries)
        if (e.kind == core::io::Kind::directory && e.name.starts_with("recording_")) folders.push_back(root / e.name);
    for (const fs::path& folder : folders) {
        const fs::path capture = folder / "capture.mp4";
        auto info = core::io::info_no_links(capture);
        if (!info || info->kind != core::io::Kind::regular) continue;
        auto wrote = rewrite_sidecar(folder, [&](std::optional<RecordingMeta> meta) -> std::optional<RecordingMeta> {
            if (!meta || meta->ended_at_iso) return std::nullopt;
            meta->ended_at_iso = core::time_text::utc_rfc3339_text(info->modified);
            meta->duration_secs = length(capture).value_or(0.0);
            if (auto media = count_session_media(folder)) meta->segment_count = *media;
            return meta;
        });
        if (!wrote) core::log::target(kRecordTarget)->warn("Could not complete the cut-off recording's sidecar: {}", wrote.error());
        else if (*wrote) done.push_back(folder);
    }
    return done;
}

}  // namespace lorvek::commands::record
