/*
 * Reads, writes and updates the JSON sidecar that describes a recording in its folder. Writers
 * share one mutex, and the rewrite functions hold it from the read to the write, so two updates in
 * this process can't lose each other's changes. The functions named unlocked or no_links take no
 * lock themselves and rely on their caller for it. Completing cut-off recordings goes through the
 * same rewrite step.
 */
#include "commands/record/sidecar.hpp"

#include <array>
#include <fmt/format.h>
#include <mutex>

#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/pending_output.hpp"
#include "core/time_text.hpp"
#include "commands/record/session_media.hpp"
#include "commands/record/state.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// One mutex serves all folders. It is not recursive, so code running under it must not call a
// function here that locks again.
std::mutex& sidecar_mutex() {
    static std::mutex m;
    return m;
}

std::expected<void, std::string> write_unlocked(const fs::path& folder, const RecordingMeta& meta) {
    const fs::path file = sidecar_path(folder);
    Value j;
    to_json(j, meta);
    auto text = core::json::write_pretty(j);
    if (!text) return std::unexpected(fmt::format("Failed to write recording sidecar at {}: {}", path_text(file), text.error()));
    auto written = core::files::write_replace(file, *text);
    if (!written)
        return std::unexpected(fmt::format("Failed to write recording sidecar at {}: {}", path_text(file), written.error()));
    return {};
}

// No text, broken JSON and JSON that does not make a valid meta all give none; callers can't tell
// a missing sidecar from a damaged one.
std::optional<RecordingMeta> meta_from_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = core::json::parse_strict(*text);
    if (!value) return std::nullopt;
    auto meta = meta_from_json(*value);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

std::optional<RecordingMeta> read_unlocked(const fs::path& folder) {
    auto text = core::files::read_all(sidecar_path(folder));
    return meta_from_text(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

// A sidecar is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t kSidecarReadLimit = 4u * 1024 * 1024;

std::optional<std::string> read_no_links(const fs::path& file) {
    auto fd = core::io::open(file, {.access = core::io::Access::read, .no_links = true});
    if (!fd) return std::nullopt;
    std::string text;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        auto n = core::io::read(fd->get(), buffer);
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        text.append(buffer.data(), *n);
        // Checked after each piece, so memory stays bounded even if the file grows while being
        // read. Exactly 4,194,304 bytes still pass; one more gives none, as for a missing sidecar.
        if (text.size() > kSidecarReadLimit) return std::nullopt;
    }
}

std::expected<void, std::string> write_no_links(const fs::path& folder, const RecordingMeta& meta) {
    const fs::path file = sidecar_path(folder);
    const auto failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("Failed to write recording sidecar at {}: {}", path_text(file), why));
    };
    Value j;
    to_json(j, meta);
    auto text = core::json::write_pretty(j);
    if (!text) return failed(text.error());
    auto pending = core::io::PendingOutput::create(file, "sidecar", 0644);
    // ELOOP is the system's answer for a refused link, put in words here because its usual text
    // speaks of too many levels of links.
    if (!pending) return failed(pending.error() == ELOOP ? "a folder on its path is a link" : core::errno_text(pending.error()));
    if (auto w = core::io::write_all(pending->fd(), *text); !w) return failed(core::errno_text(w.error()));
    // The data is synced before the file gets its name, so a crash can't leave the sidecar's name
    // on half-written contents.
    if (auto w = core::io::sync(pending->fd()); !w) return failed(core::errno_text(w.error()));
    if (auto w = pending->place(true); !w) return failed(core::errno_text(w.error()));
    return {};
}

}  // namespace

fs::path sidecar_path(const fs::path& folder) { return folder / kSidecarName; }

std::expected<void, std::string> write_sidecar(const fs::path& folder, const RecordingMeta& meta) {
    std::lock_guard lock(sidecar_mutex());
    return write_unlocked(folder, meta);
}

std::optional<RecordingMeta> read_sidecar(const fs::path& folder) {
    // Writes rename a whole file into place, so a read needs no lock.
    return read_unlocked(folder);
}

// No folder, or no readable sidecar, counts as not marked.
bool is_stream_marked(const std::optional<fs::path>& folder) {
    if (!folder) return false;
    auto meta = read_sidecar(*folder);
    return meta && meta->stream_video_id;
}

// The builder gets none when there is no readable sidecar, and may return a new meta to create
// one. If it returns none, nothing is written and the result is false; an error means the write
// failed. It runs under the mutex, so it may call read_sidecar but not write_sidecar or another
// rewrite.
std::expected<bool, std::string> rewrite_sidecar(const fs::path& folder, const SidecarBuilder& build) {
    std::lock_guard lock(sidecar_mutex());
    auto meta = build(read_unlocked(folder));
    if (!meta) return false;
    auto written = write_unlocked(folder, *meta);
    if (!written) return std::unexpected(written.error());
    return true;
}

// Same contract as rewrite_sidecar, but both the read and the write refuse links. A sidecar
// reached through a link therefore looks missing to the builder.
std::expected<bool, std::string> rewrite_checked_sidecar(const fs::path& folder, const SidecarBuilder& build) {
    std::lock_guard lock(sidecar_mutex());
    auto meta = build(meta_from_text(read_no_links(sidecar_path(folder))));
    if (!meta) return false;
    auto written = write_no_links(folder, *meta);
    if (!written) return std::unexpected(written.error());
    return true;
}

// Without a readable sidecar the change is not called and the result is false, so an update never
// creates a sidecar.
std::expected<bool, std::string> update_sidecar(const fs::path& folder, const std::function<void(RecordingMeta&)>& change) {
    return rewrite_sidecar(folder, [&](std::optional<RecordingMeta> meta) {
        if (meta) change(*meta);
        return meta;
    });
}

// A running recording has no end in its sidecar either and would be taken for a cut-off one. The
// call must come before a new session starts under this root, as start_recorder does.
std::vector<fs::path> complete_cut_off_sidecars(const fs::path& root, const CaptureLength& length) {
    std::vector<fs::path> done;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return done;
    std::vector<fs::path> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // is_directory follows links, so links are ruled out separately. The name prefix leaves
        // out the buffer and saved folders.
        if (it->is_directory(ec) && !it->is_symlink(ec) && it->path().filename().string().starts_with("recording_"))
            folders.push_back(it->path());
    }
    for (const fs::path& folder : folders) {
        const fs::path capture = folder / "capture.mp4";
        if (!fs::is_regular_file(capture, ec)) continue;
        auto wrote = rewrite_sidecar(folder, [&](std::optional<RecordingMeta> meta) -> std::optional<RecordingMeta> {
            // Tested under the mutex, on the sidecar as it is now. An end already written is kept,
            // so a second pass changes nothing; a folder without a readable sidecar is skipped.
            if (!meta || meta->ended_at_iso) return std::nullopt;
            const auto written = fs::last_write_time(capture, ec);
            // The capture's last write is the nearest known end: a file last written at 20:15:00
            // gives an end of 20:15:00, however much later this runs. The present time is used
            // only when the write time can't be read.
            const auto end = ec ? std::chrono::system_clock::now()
                                : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                      std::chrono::file_clock::to_sys(written));
            meta->ended_at_iso = core::time_text::utc_rfc3339_text(end);
            // A length that can't be probed is stored as 0, and the sidecar still gets its end.
            meta->duration_secs = length(capture).value_or(0.0);
            // When the media can't be counted, the segment count already in the sidecar stays.
            if (auto media = count_session_media(folder)) meta->segment_count = *media;
            return meta;
        });
        // One folder's failure is logged and the rest are still handled; the result lists just the
        // folders whose sidecar was rewritten.
        if (!wrote) core::log::target(kRecordTarget)->warn("Could not complete the cut-off recording's sidecar: {}", wrote.error());
        else if (*wrote) done.push_back(folder);
    }
    return done;
}

}  // namespace lorvek::commands::record
