#include "commands/record/finish.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <set>

#include "app/tools.hpp"
#include "commands/media/media_tools.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/record/library.hpp"
#include "commands/record/session_media.hpp"
#include "commands/record/sidecar.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::log::target(kRecordTarget); }

// The files being finished right now, so two finishings of one file take turns.
struct Finishing {
    std::mutex mutex;
    std::condition_variable done;
    std::set<fs::path> busy;
};
Finishing& finishing() {
    static Finishing f;
    return f;
}

class FileTurn {
public:
    explicit FileTurn(fs::path file) : file_(std::move(file)) {
        std::unique_lock lock(finishing().mutex);
        finishing().done.wait(lock, [&] { return !finishing().busy.contains(file_); });
        finishing().busy.insert(file_);
    }
    ~FileTurn() {
        {
            std::lock_guard lock(finishing().mutex);
            finishing().busy.erase(file_);
        }
        finishing().done.notify_all();
    }
    FileTurn(const FileTurn&) = delete;
    FileTurn& operator=(const FileTurn&) = delete;

private:
    fs::path file_;
};

// Beside the capture, named so the library never lists it as a recording.
fs::path temporary_for(const fs::path& capture) {
    static std::atomic<unsigned> counter{0};
    return capture.parent_path() / fmt::format("{}{}-{}.mp4", kKeptRemuxPrefix, core::io::process_id(), counter++);
}

std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// One frame at a low frame rate, and an audio frame's worth besides: what a stream copy may trim.
constexpr double kCopyTolerance = 0.1;

}  // namespace

std::expected<FinishOutcome, std::string> finish_capture_now(const fs::path& capture) {
    std::error_code ec;
    const fs::path file = fs::absolute(capture, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(capture), ec.message()));
    FileTurn turn(file);
    const std::string shown = path_text(file);
    auto boxes = list_top_level_boxes(file);
    if (!boxes) return std::unexpected(boxes.error());
    if (boxes->empty() || (boxes->front() != "ftyp" && boxes->front() != "moov"))
        return std::unexpected(fmt::format("{} is not an MP4 file", shown));
    FinishOutcome out;
    if (std::find(boxes->begin(), boxes->end(), "moof") == boxes->end()) {
        out.kind = std::find(boxes->begin(), boxes->end(), "mdat") == boxes->end() ? FinishKind::no_fragment
                                                                                   : FinishKind::not_fragmented;
        return out;
    }
    const auto whole = fragmented_mp4_seconds(file);
    if (!whole) return out;  // no whole fragment to keep

    const fs::path temp = temporary_for(file);
    auto run = app::tools::ffmpeg_command()
                   .args({"-nostdin", "-v", "error", "-y", "-i", media_path_arg(file.string()), "-map", "0", "-c", "copy",
                          "-movflags", "+faststart", "-f", "mp4", media_path_arg(temp.string())})
                   .std_in(core::Stdio::null)
                   .output(kCopyBound);
    auto give_up = [&](std::string why) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(std::move(why));
    };
    if (!run) return give_up(fmt::format("could not run ffmpeg: {}", run.error()));
    if (!run->status.success()) {
        const std::string err = last_line(core::unicode::lossy_utf8(run->stderr_text));
        return give_up(fmt::format("ffmpeg exited {}{}{}", exit_code_text(run->status), err.empty() ? "" : ": ", err));
    }
    // Nothing the fragments held may be lost: the copy holds at least their length.
    const auto copied = probe_duration_seconds(temp.string());
    if (!copied || *copied + kCopyTolerance < *whole)
        return give_up(fmt::format("the copy of {} holds {} s of its {:.3f} s", shown,
                                   copied ? fmt::format("{:.3f}", *copied) : std::string("none"), *whole));
    fs::rename(temp, file, ec);
    if (ec) return give_up(fmt::format("could not put the finished file in place at {}: {}", shown, ec.message()));
    out.kind = FinishKind::finished;
    out.seconds = copied;
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
core::runtime::Task<void> finish_in_background(fs::path file) {
    // The stream copy waits for a child: it belongs on the blocking pool, never on a task worker.
    auto job = [&file] { return finish_capture_now(file); };
    std::expected<FinishOutcome, std::string> done = co_await core::runtime::run_blocking(job);
    if (!done) logger()->warn("Could not finish the capture {}: {}", path_text(file), done.error());
    else if (done->kind == FinishKind::finished)
        logger()->info("Finished the capture {} ({:.3f} s)", path_text(file), done->seconds.value_or(0));
}
}  // namespace
#pragma GCC diagnostic pop

void finish_capture_later(fs::path capture) { core::runtime::spawn_detached(finish_in_background(std::move(capture))); }

void to_json(core::json::Value& j, const FinishedFile& f) {
    j = core::json::Value::object();
    j["finished"] = f.finished;
    j["duration_secs"] = f.duration_secs ? core::json::Value(*f.duration_secs) : core::json::Value();
}

namespace {

// Whether `file` (canonical) belongs to the recording being made, or being stopped, right now.
bool belongs_to_live_recording(RecorderState& state, const fs::path& file) {
    bool busy = false;
    {
        std::lock_guard lock(state.lifecycle.mutex);
        busy = state.lifecycle.stopping > 0;
    }
    if (!busy) {
        auto held = state.windows_session.lock();
        busy = !held || (*held)->has_value();  // a broken slot counts as busy
    }
    if (!busy) return false;
    auto dir = current_session_dir(state);
    if (!dir) return true;
    if (!*dir) return false;
    std::error_code ec;
    const fs::path session = fs::canonical(fs::path(**dir), ec);
    return ec || file.parent_path() == session;
}

}  // namespace

std::expected<FinishedFile, std::string> finish_file(RecorderState& state, const std::string& file_path) {
    auto access = check_path_access(state, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    if (!*access) return std::unexpected(std::string(kFileDoesNotExist));
    const fs::path target = **access;
    // Granted files were picked to be read: only the program's own folder is rewritten.
    auto root = resolve_output_dir(state);
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    if (ec || !lies_within(target, root_canonical) || !is_media_file(target))
        return std::unexpected(std::string(kOutsideForFinishing));
    if (belongs_to_live_recording(state, target)) return std::unexpected(std::string(kStillBeingRecorded));
    // A live stream reads the capture by its offsets until its marks are cleared.
    if (is_stream_marked(target.parent_path())) return FinishedFile{};
    auto done = finish_capture_now(target);
    if (!done) {
        logger()->warn("Could not finish the capture {}: {}", path_text(target), done.error());
        return std::unexpected(done.error());
    }
    FinishedFile out;
    out.finished = done->kind == FinishKind::finished;
    out.duration_secs = done->seconds;
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::runtime::Task<std::expected<FinishedFile, std::string>> finish_recording_file(app::App& app, std::string file_path) {
    auto& state = app.state<RecorderState>();
    // Named and by reference: GCC 12 destroys a by-value capture twice inside a co_await expression.
    auto job = [&] { return finish_file(state, file_path); };
    std::expected<FinishedFile, std::string> result = co_await core::runtime::run_blocking(job);
    co_return result;
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::record
