#include "commands/record/save_buffer.hpp"

#include <cmath>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include "commands/tools/media_tools.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/set_aside.hpp"
#include "commands/recordings/sidecar.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/page_jobs.hpp"
#include "core/recorder_pool.hpp"
#include "core/time_text.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {
auto logger() { return core::log::target(kRecordTarget); }
}  // namespace

std::string slugify_label(std::string_view label) {
    std::string out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(label.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(label.data(), i, length, c);  // an ill-formed byte counts as one character
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += static_cast<char>(c);
        else if (c == ' ') out += '_';
        else out += '-';
    }
    return out;
}

std::string clip_base_name(const std::optional<std::string>& label) {
    const std::string trimmed = core::unicode::trim_white_space(label ? *label : std::string());
    if (!trimmed.empty()) return slugify_label(trimmed);
    return core::time_text::local_strftime(std::chrono::system_clock::now(), "save_%Y%m%d_%H%M%S");
}

std::expected<fs::path, std::string> save_clip_task(const ClipJob& job) {
    const std::string name = path_text(job.folder.filename());
    const fs::path clip = job.folder / (name + ".mp4");
    if (auto cut = tools::cut_last_seconds(job.capture.string(), job.seconds, clip.string()); !cut) {
        logger()->warn("Cutting the last {}s failed, keeping the whole capture: {}", job.seconds, cut.error());
        (void)core::files::write_replace(job.folder / "cut_error.txt", cut.error() + "\n");
        std::error_code ec;
        fs::copy_file(job.capture, clip, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return std::unexpected(
                fmt::format("Failed to copy {} -> {}: {}", path_text(job.capture), path_text(clip), ec.message()));
        // The copy is a fragmented capture of its own, and nothing writes it any more.
        if (auto finished = finish_capture_now(clip); !finished)
            logger()->warn("Could not finish the clip {}: {}", path_text(clip), finished.error());
    }
    const double duration = tools::probe_duration_seconds(clip.string()).value_or(static_cast<double>(job.seconds));
    const auto ended = std::chrono::system_clock::now();
    const auto ms = static_cast<std::int64_t>(std::llround(duration * 1000.0));
    const auto started = ended - std::chrono::milliseconds(ms);

    RecordingMeta meta;
    meta.started_at_iso = core::time_text::utc_rfc3339_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(started));
    meta.ended_at_iso = core::time_text::utc_rfc3339_text(ended);
    meta.duration_secs = duration;
    meta.backend = job.backend;
    meta.segment_count = 1;
    meta.combat_started_at_utc = job.combat_started_at_utc;
    meta.combat_ended_at_utc = job.combat_ended_at_utc;
    meta.zone_id = job.zone_id;
    meta.zone_name = job.zone_name;
    meta.segment_outcome = job.segment_outcome;
    meta.segment_index = job.segment_index;
    (void)write_sidecar(job.folder, meta);
    return clip;
}

void count_saved_clip(const fs::path& buffer_dir) {
    auto counted = update_sidecar(buffer_dir, [](RecordingMeta& m) { ++m.clips_saved; });
    if (!counted) logger()->warn("Could not count a saved clip: {}", counted.error());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<std::string, std::string>> save_buffer_in(
    RecorderState& state, std::uint32_t seconds, std::optional<std::string> label, std::optional<std::string> combat_started,
    std::optional<std::string> combat_ended, std::optional<std::string> zone_id, std::optional<std::string> zone_name,
    std::optional<std::string> segment_outcome, std::optional<std::int32_t> segment_index) {
    using Result = std::expected<std::string, std::string>;
    auto active = state.buffer_mode_active.snapshot();
    if (!active) co_return Result(std::unexpected(active.error()));
    if (!*active) co_return Result(std::unexpected(std::string(kBufferNotActive)));
    auto root = resolve_output_dir(state);
    if (!root) co_return Result(std::unexpected(root.error()));
    auto backend = current_backend(state);
    if (!backend) co_return Result(std::unexpected(backend.error()));
    const fs::path buffer = fs::path(*root) / "buffer";
    const fs::path capture = buffer / "capture.mp4";
    std::error_code ec;
    const auto size = fs::file_size(capture, ec);
    if (ec || size == 0) co_return Result(std::unexpected(std::string(kNothingBuffered)));

    ClipJob job;
    job.base_name = clip_base_name(label);
    job.stamp = core::time_text::local_strftime(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    job.capture = capture;
    job.backend = *backend;
    job.combat_started_at_utc = std::move(combat_started);
    job.combat_ended_at_utc = std::move(combat_ended);
    job.zone_id = std::move(zone_id);
    job.zone_name = std::move(zone_name);
    job.segment_outcome = std::move(segment_outcome);
    job.segment_index = segment_index;
    job.seconds = seconds;
    const fs::path wanted = fs::path(*root) / "saved" / fmt::format("{}_{}", job.base_name, job.stamp);

    std::optional<Result> answer;
    try {
        // On the recorder's own pool, two at most: no page call can hold it up, and a flood of
        // saves leaves start and stop their threads. A save past the two waits its turn: each clip
        // the user asked for is made.
        auto cut = [&job, &wanted]() -> Result {
            // The folder is claimed atomically: two saves of one name in one second get two folders.
            auto folder = create_unique_folder(wanted);
            if (!folder) {
                const auto& e = folder.error();
                const auto colon = e.rfind(": ");
                return std::unexpected(fmt::format("Failed to create saved folder {}: {}", path_text(wanted),
                                                   colon == std::string::npos ? e : e.substr(colon + 2)));
            }
            job.folder = *folder;
            auto clip = save_clip_task(job);
            if (!clip) return std::unexpected(clip.error());
            return path_text(*clip);
        };
        answer = co_await core::runtime::run_queued_page_job(core::runtime::clip_jobs, cut, core::runtime::recorder_pool());
    } catch (const std::exception& e) {
        answer = Result(std::unexpected(fmt::format("the clip could not be saved: {}", e.what())));
    }
    if (*answer) count_saved_clip(buffer);
    co_return std::move(*answer);
}

core::runtime::Task<std::expected<std::string, std::string>> save_buffer(
    ipc::App& app, std::uint32_t seconds, std::optional<std::string> label, std::optional<std::string> combat_started,
    std::optional<std::string> combat_ended, std::optional<std::string> zone_id, std::optional<std::string> zone_name,
    std::optional<std::string> segment_outcome, std::optional<std::int32_t> segment_index) {
    co_return co_await save_buffer_in(app.state<RecorderState>(), seconds, std::move(label), std::move(combat_started),
                                      std::move(combat_ended), std::move(zone_id), std::move(zone_name),
                                      std::move(segment_outcome), segment_index);
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::record
