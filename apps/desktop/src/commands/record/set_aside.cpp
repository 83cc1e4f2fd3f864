/*
 * Moves a capture left in the buffer folder into a new folder under saved/, and rewrites a
 * fragmented capture as a regular MP4. The two halves are separate calls: the move hands back the
 * kept path, and the caller decides whether that file goes to the remux. What happens to a capture
 * depends on its sidecar, so the sidecar is read before anything moves. No lock is taken here;
 * start_recorder holds the capture files' name lock around the move.
 */
#include "commands/record/set_aside.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "app/tools.hpp"
#include "commands/media/media_tools.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/record/session_media.hpp"
#include "commands/record/sidecar.hpp"
#include "commands/record/state.hpp"
#include "commands/record/timeline.hpp"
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
    std::error_code ec;
    if (base.has_parent_path()) {  // a bare name lies in the working folder
        fs::create_directories(base.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", path_text(base), ec.message()));
    }
    fs::path candidate = base;
    // create_directory answers false when the name is taken, so two callers never share a folder.
    for (int n = 2; n < 100000; ++n) {
        if (fs::create_directory(candidate, ec)) return candidate;
        if (ec) return std::unexpected(fmt::format("{}: {}", path_text(candidate), ec.message()));
        // Each suffix is put on the base again, so names run base, base_2, base_3 and never
        // base_2_3.
        candidate = base;
        candidate += fmt::format("_{}", n);
    }
    return std::unexpected(fmt::format("{}: no free name", path_text(base)));
}

std::expected<std::optional<fs::path>, std::string> set_aside_previous_capture(const fs::path& buffer_dir,
                                                                               const fs::path& root) {
    const fs::path candidate = buffer_dir / "capture.mp4";
    std::error_code ec;
    const auto size = fs::file_size(candidate, ec);
    // A missing, unreadable or empty capture counts as nothing to keep, which is no error.
    if (ec || size == 0) return std::optional<fs::path>{};
    const auto meta = read_sidecar(buffer_dir);
    // A sidecar that is missing or can't be read counts as unfinished too, so a capture of unknown
    // state is kept.
    const bool unfinished = !meta || !meta->ended_at_iso;
    // A finished capture is given up only when clips were cut from it and it has no stream id.
    // Ended with clips_saved 2 and no stream id: none is returned and the file stays for the
    // caller to clear. Ended with clips_saved 0: kept as recording_…; with no end: kept as
    // recovered_… whatever its clip count.
    if (!unfinished && meta->clips_saved != 0 && !meta->stream_video_id) return std::optional<fs::path>{};

    std::optional<SystemTime> started;
    if (meta) started = core::time_text::parse_rfc3339(meta->started_at_iso);
    // The folder is named after the recording's own start in local time; without a start that can
    // be parsed, the present time stands in.
    const std::string stamp =
        core::time_text::local_strftime(started ? *started : std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    auto made = create_unique_folder(root / "saved" / fmt::format("{}_{}", unfinished ? "recovered" : "recording", stamp));
    if (!made) return std::unexpected(made.error());
    const fs::path dest = *made;
    const fs::path kept = dest / "capture.mp4";
    fs::rename(candidate, kept, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(kept), ec.message()));
    // The capture has moved by now, so a failure to move its sidecar is not reported and the kept
    // path is still returned.
    if (fs::is_regular_file(sidecar_path(buffer_dir), ec)) fs::rename(sidecar_path(buffer_dir), sidecar_path(dest), ec);

    logger()->info("Kept the previous capture ({} bytes, unfinished: {}) at {}", size, unfinished, path_text(kept));
    Value detail = Value::object();
    detail["bytes"] = size;
    detail["path"] = path_text(kept);
    detail["unfinished"] = unfinished;
    append_timeline_event("previous_set_aside", detail);
    return std::optional<fs::path>(kept);
}

void spawn_remux_kept_capture(fs::path file) { core::runtime::spawn_detached(remux_kept_capture(std::move(file))); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The path is taken by value because the detached task outlives its caller; the blocking job can
// then refer to it in the coroutine's frame.
core::runtime::Task<void> remux_kept_capture(fs::path file) {
    auto boxes = list_top_level_boxes(file);
    // Fragments show as top-level "moof" boxes. A file without them is already regular and is left
    // alone, so a second call on a remuxed capture does nothing.
    if (!boxes || std::find(boxes->begin(), boxes->end(), "moof") == boxes->end()) co_return;
    // The copy is written in the capture's own folder, so the later rename stays on one filesystem
    // and can swap it in whole.
    const fs::path temp = file.parent_path() / fmt::format(".capture.remux-{}.mp4", core::io::process_id());
    std::optional<std::string> message;
    // The stream copy is a child wait: it belongs on the blocking pool, never on a task worker.
    message = co_await core::runtime::run_blocking([&]() -> std::optional<std::string> {
        // Streams are copied without encoding them again, and faststart puts the index at the
        // front. "-y" lets ffmpeg write over a leftover temp file of the same name.
        auto out = app::tools::ffmpeg_command()
                       .args({"-nostdin", "-v", "error", "-y", "-i", media_path_arg(file.string()), "-map", "0", "-c",
                              "copy", "-movflags", "+faststart", "-f", "mp4", media_path_arg(temp.string())})
                       .std_in(core::Stdio::null)
                       .output(kCopyBound);
        std::error_code ec;
        if (!out) return fmt::format("could not run ffmpeg: {}", out.error());
        if (!out->status.success()) {
            fs::remove(temp, ec);
            std::string err = core::unicode::lossy_utf8(out->stderr_text);
            // One line end is cut from ffmpeg's text, so "failed\r\n" is logged as "failed".
            if (err.ends_with("\r\n")) err.resize(err.size() - 2);
            else if (err.ends_with('\n')) err.pop_back();
            return fmt::format("ffmpeg exited {}: {}", exit_code_text(out->status), err);
        }
        // The original is replaced only after ffmpeg succeeded; on every failure before this it is
        // still there unchanged.
        fs::rename(temp, file, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return fmt::format("could not replace the original: {}", ec.message());
        }
        return std::nullopt;
    });
    if (message) logger()->warn("Could not remux the kept capture {}: {}", path_text(file), *message);
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::record
