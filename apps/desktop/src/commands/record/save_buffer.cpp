#include "commands/record/save_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>
#include <vector>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include "commands/capture/mp4_stream.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/recordings/recordings_root.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/set_aside.hpp"
#include "commands/recordings/sidecar.hpp"
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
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

namespace {

// The capture's first `size` bytes into `to`, by descriptor. The errno of the first failure.
core::io::Result<void> copy_opened(int from, int to, std::uint64_t size) {
    if (auto cut = core::io::truncate(to, 0); !cut) return cut;
    if (auto sought = core::io::seek(to, 0); !sought) return std::unexpected(sought.error());
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        auto got = core::io::read_at(from, std::span(buffer.data(), want), at);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;  // shorter than it was: what is there is copied
        if (auto wrote = core::io::write_all(to, std::string_view(buffer.data(), *got)); !wrote) return wrote;
        at += *got;
    }
    return core::io::sync(to);
}

// A file of the clip's folder, new, opened with no link on the way (the folder's path is canonical).
core::io::Result<core::UniqueFd> open_new_in_folder(const fs::path& path) {
    return core::io::open(path, {.access = core::io::Access::write_new, .permissions = 0600, .no_follow = true,
                                 .exclusive = true, .no_links = true});
}

// The duration of the clip that now lies at `clip` (a finish may have put a new file there), read
// through a descriptor opened with no link on the way.
std::optional<double> probed_seconds(const fs::path& clip) {
    auto fd = core::io::open(clip, {.access = core::io::Access::read, .nonblocking = true, .no_follow = true, .no_links = true});
    if (!fd) return std::nullopt;
    // Read from the clip's own header: a probe is one more program to start on a loaded machine
    // while the user waits for the answer.
    const std::string opened = core::io::descriptor_path(fd->get());
    if (auto seconds = capture::movie_seconds(opened)) return seconds;
    return tools::probe_duration_seconds(opened);
}

std::string copy_failure_text(const ClipJob& job, const fs::path& clip, int error) {
    if (error == ENOSPC || error == EDQUOT)
        return fmt::format("{} The clip {} could not be saved.", kDiskFull, path_text(clip));
    return fmt::format("Failed to copy {} -> {}: {}", path_text(job.capture), path_text(clip), core::errno_text(error));
}

}  // namespace

std::expected<fs::path, std::string> save_clip_task(const ClipJob& job) {
    const std::string name = path_text(job.folder.filename());
    const fs::path clip = job.folder / (name + ".mp4");
    const fs::path cut_error = job.folder / "cut_error.txt";
    // Everything is read and written through what was opened: the capture as the save found it, the
    // clip made new in the folder this save claimed. A link swapped in at either name meanwhile
    // carries nothing out of the root, and nothing outside is written.
    auto clip_fd = open_new_in_folder(clip);
    if (!clip_fd)
        return std::unexpected(clip_fd.error() == ENOSPC || clip_fd.error() == EDQUOT
                                   ? fmt::format("{} The clip {} could not be saved.", kDiskFull, path_text(clip))
                                   : fmt::format("Failed to create {}: {}", path_text(clip), core::errno_text(clip_fd.error())));
    const std::string source = core::io::descriptor_path(job.capture_fd);
    const std::string target = core::io::descriptor_path(clip_fd->get());
    // A save that makes nothing leaves nothing behind: the disk it filled is given back.
    auto give_up = [&](std::string why) -> std::expected<fs::path, std::string> {
        (void)core::io::remove_file_no_links(clip);
        (void)core::io::remove_file_no_links(cut_error);
        std::error_code ignored;
        fs::remove(job.folder, ignored);  // only while empty; a link there is removed, never followed
        return std::unexpected(std::move(why));
    };
    auto cut = tools::cut_last_seconds_into(source, job.seconds, target);
    if (cut) {
        if (auto made = core::io::info(clip_fd->get()); !made || made->size == 0)
            cut = std::unexpected(std::string("ffmpeg made an empty clip"));
    }
    if (!cut) {
        logger()->warn("Cutting the last {}s failed, keeping the whole capture: {}", job.seconds, cut.error());
        if (auto note = open_new_in_folder(cut_error); note) (void)core::io::write_all(note->get(), cut.error() + "\n");
        auto info = core::io::info(job.capture_fd);
        if (!info) return give_up(copy_failure_text(job, clip, info.error()));
        if (auto copied = copy_opened(job.capture_fd, clip_fd->get(), info->size); !copied)
            return give_up(copy_failure_text(job, clip, copied.error()));
        // The copy is a fragmented capture of its own, and nothing writes it any more.
        if (auto finished = finish_capture_now(*job.files, clip, true); !finished)
            logger()->warn("Could not finish the clip {}: {}", path_text(clip), finished.error());
    }
    const double duration = probed_seconds(clip).value_or(static_cast<double>(job.seconds));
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
    // Beneath the root's canonical path, with no link on the way: the capture the save reads is the
    // one it opened here, whatever is put at its name meanwhile.
    auto canonical = canonical_recordings_root(fs::path(*root));
    // A root that is not there holds no buffer.
    if (!canonical) co_return Result(std::unexpected(std::string(kNothingBuffered)));
    const fs::path buffer = *canonical / "buffer";
    const fs::path capture = buffer / "capture.mp4";
    auto capture_fd = core::io::open(capture, {.access = core::io::Access::read, .nonblocking = true, .no_follow = true,
                                               .no_links = true});
    if (!capture_fd) {
        if (capture_fd.error() == ENOENT) co_return Result(std::unexpected(std::string(kNothingBuffered)));
        co_return Result(std::unexpected(
            fmt::format("The buffer's capture {} cannot be read: {}", path_text(capture), core::errno_text(capture_fd.error()))));
    }
    auto capture_info = core::io::info(capture_fd->get());
    if (!capture_info || capture_info->kind != core::io::Kind::regular || capture_info->size == 0)
        co_return Result(std::unexpected(std::string(kNothingBuffered)));

    ClipJob job;
    job.base_name = clip_base_name(label);
    job.stamp = core::time_text::local_strftime(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
    job.capture = capture;
    job.capture_fd = capture_fd->get();
    job.backend = *backend;
    job.combat_started_at_utc = std::move(combat_started);
    job.combat_ended_at_utc = std::move(combat_ended);
    job.zone_id = std::move(zone_id);
    job.zone_name = std::move(zone_name);
    job.segment_outcome = std::move(segment_outcome);
    job.segment_index = segment_index;
    job.seconds = seconds;
    job.files = state.shared_files();
    const fs::path wanted = *canonical / "saved" / fmt::format("{}_{}", job.base_name, job.stamp);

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
