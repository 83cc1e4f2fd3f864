/*
 * Moves a capture left in a buffer folder into a new folder under `saved`. The sidecar decides
 * whether the capture is moved and how its folder is named. The order matters: the folder is made
 * first, the capture is renamed into it, the sidecar follows, and only then are the log line and
 * the timeline event written. A separate function hands a kept file to the background finish.
 */
#include "commands/recordings/set_aside.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "app/tools.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/recordings_root.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/recordings/live_recording.hpp"
#include "commands/recordings/timeline.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;
using core::json::Value;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

auto logger() { return core::log::target(kRecordTarget); }

}  // namespace

std::expected<fs::path, std::string> create_unique_folder(const fs::path& base) {
    // Made with no link on the way (the paths are canonical): a link planted at `saved` or at the
    // folder's name sends nothing out.
    if (base.has_parent_path()) {  // a bare name lies in the working folder
        if (auto made = core::io::make_directories_no_links(base.parent_path()); !made)
            return std::unexpected(fmt::format("{}: {}", path_text(base), folder_error_text(made.error())));
    }
    fs::path candidate = base;
    // mkdir fails on any name already taken, so two callers never share a folder; a file or link on
    // the name takes it just the same.
    for (int n = 2; n < 100000; ++n) {
        auto made = core::io::make_directory_no_links(candidate, 0777);
        if (made) return candidate;
        // Only a taken name is worth another try; other errors are returned at once.
        if (made.error() != EEXIST)
            return std::unexpected(fmt::format("{}: {}", path_text(candidate), folder_error_text(made.error())));
        // Starts again from `base`, so suffixes do not pile up: "x", "x_2", "x_3", not "x_2_3".
        candidate = base;
        candidate += fmt::format("_{}", n);
    }
    return std::unexpected(fmt::format("{}: no free name", path_text(base)));
}

std::expected<std::optional<fs::path>, std::string> set_aside_previous_capture(const fs::path& buffer_dir,
                                                                               const fs::path& root) {
    const fs::path candidate = buffer_dir / "capture.mp4";
    // The capture itself, not what a link at its name points to.
    auto info = core::io::info_no_links(candidate);
    // No capture, a link or an empty file means there is nothing to keep: an empty value, not an
    // error.
    if (!info || info->kind != core::io::Kind::regular || info->size == 0) return std::optional<fs::path>{};
    const std::uint64_t size = info->size;
    const auto meta = read_sidecar(buffer_dir);
    // A missing sidecar counts the same as one without an end time.
    const bool unfinished = !meta || !meta->ended_at_iso;
    // A finished capture stays where it is when clips were saved from it and it has no
    // `stream_video_id`. With no clips, or with that id, it is moved; an unfinished one is moved
    // whatever its clip count. `meta` is set here, since `unfinished` is false only with a
    // sidecar.
    if (!unfinished && meta->clips_saved != 0 && !meta->stream_video_id) return std::optional<fs::path>{};

    std::optional<SystemTime> started;
    if (meta) started = core::time_text::parse_rfc3339(meta->started_at_iso);
    // Without a sidecar, or with a start time that does not parse, the present time names the
    // folder. Two captures with the same second and prefix are told apart by the "_2" suffix.
    const std::string stamp =
        core::time_text::local_strftime(started ? *started : std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    auto made = create_unique_folder(root / "saved" / fmt::format("{}_{}", unfinished ? "recovered" : "recording", stamp));
    if (!made) return std::unexpected(made.error());
    const fs::path dest = *made;
    const fs::path kept = dest / "capture.mp4";
    // If the rename fails, the error is returned before the sidecar is touched, so the two stay
    // together in the buffer folder.
    if (auto moved = core::io::rename_no_links(candidate, kept); !moved)
        return std::unexpected(fmt::format("{}: {}", path_text(kept), folder_error_text(moved.error())));
    // The capture is already kept at this point, so a sidecar that cannot be moved does not turn
    // the result into a failure.
    if (auto side = core::io::info_no_links(sidecar_path(buffer_dir)); side && side->kind == core::io::Kind::regular)
        (void)core::io::rename_no_links(sidecar_path(buffer_dir), sidecar_path(dest));

    logger()->info("Kept the previous capture ({} bytes, unfinished: {}) at {}", size, unfinished, path_text(kept));
    Value detail = Value::object();
    detail["bytes"] = size;
    detail["path"] = path_text(kept);
    detail["unfinished"] = unfinished;
    append_timeline_event("previous_set_aside", detail);
    return std::optional<fs::path>(kept);
}

// The shared pointer is passed on, so the finish holds its own share of `files` and does not
// depend on the caller's.
void spawn_remux_kept_capture(std::shared_ptr<CaptureFiles> files, fs::path file) {
    finish_capture_later(std::move(files), file);
}

}  // namespace lorvek::commands::record
