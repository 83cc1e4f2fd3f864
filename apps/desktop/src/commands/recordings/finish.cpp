#include "commands/recordings/finish.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <cerrno>
#include <memory>
#include <random>
#include <set>

#include "app/tools.hpp"
#include "commands/tools/media_tools.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/library.hpp"
#include "commands/recordings/session_media.hpp"
#include "commands/recordings/sidecar.hpp"
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/replaced_files.hpp"
#include "core/log.hpp"
#include "core/page_jobs.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::log::target(kRecordTarget); }

// Two finishes of one file take turns, through whichever App or process: the opened capture is
// locked while it is finished, and let go before its descriptor is handed on.
class FileTurn {
public:
    explicit FileTurn(int fd) : fd_(fd) {
        if (!core::io::lock(fd_, core::io::Lock::exclusive, true)) fd_ = -1;  // a file that takes no lock: no turns
    }
    ~FileTurn() { release(); }
    void release() {
        if (fd_ >= 0) (void)core::io::unlock(fd_);
        fd_ = -1;
    }
    FileTurn(const FileTurn&) = delete;
    FileTurn& operator=(const FileTurn&) = delete;

private:
    int fd_;
};

// Beside the capture, in its folder as opened, named so no listing takes it for a recording and
// nobody can guess it: it is created here, exclusively and with no link followed, so a link planted at
// any name is never written through.
std::expected<std::pair<std::string, core::UniqueFd>, std::string> create_temporary_in(int folder, unsigned permissions) {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temp = fmt::format("{}{}-{:08x}{:08x}.mp4", kKeptRemuxPrefix, core::io::process_id(), random(), random());
        auto fd = core::io::open_in(folder, temp, {.access = core::io::Access::write_new,
                                                   .permissions = permissions,
                                                   .exclusive = true});
        if (fd) return std::pair{temp, std::move(*fd)};
        if (fd.error() != EEXIST && fd.error() != ELOOP) return std::unexpected(core::errno_text(fd.error()));
    }
    return std::unexpected(std::string("no free temporary name"));
}

std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// One frame at a low frame rate, and an audio frame's worth besides: what a stream copy may trim.
constexpr double kCopyTolerance = 0.1;

}  // namespace

std::expected<OpenedCapture, std::string> open_capture(CaptureFiles& files, const fs::path& capture, bool canonical) {
    std::error_code ec;
    const fs::path file = fs::absolute(capture, ec).lexically_normal();
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(capture), ec.message()));
    auto names_held = files.lock_names();
    if (files.recorded_into(file.parent_path())) return std::unexpected(std::string(kStillBeingRecorded));
    // The folder is held: the finish makes, checks and renames its files in it by descriptor.
    auto folder = core::io::open_folder(file.parent_path(), canonical);
    if (!folder) return std::unexpected(fmt::format("{}: {}", path_text(file), core::errno_text(folder.error())));
    auto fd = core::io::open_in(folder->get(), file.filename().string(), {.access = core::io::Access::read, .nonblocking = true});
    if (!fd) return std::unexpected(fmt::format("{}: {}", path_text(file), core::errno_text(fd.error())));
    auto info = core::io::info(fd->get());
    if (!info) return std::unexpected(fmt::format("{}: {}", path_text(file), core::errno_text(info.error())));
    if (info->kind != core::io::Kind::regular) return std::unexpected(fmt::format("{} is not a regular file", path_text(file)));
    return OpenedCapture{file, std::move(*folder), std::move(*fd), info->device, info->inode};
}

std::expected<FinishOutcome, std::string> finish_capture_now(CaptureFiles& files, const fs::path& capture, bool canonical) {
    auto opened = open_capture(files, capture, canonical);
    if (!opened) return std::unexpected(opened.error());
    return finish_opened_capture(files, std::move(*opened));
}

std::expected<FinishOutcome, std::string> finish_opened_capture(CaptureFiles& files, OpenedCapture capture) {
    const fs::path& file = capture.path;
    FileTurn turn(capture.fd.get());
    const std::string shown = path_text(file);
    // Everything is read through the opened file, never through its name, which may change meanwhile.
    const std::string source = core::io::descriptor_path(capture.fd.get());
    auto boxes = capture::list_top_level_boxes(source);
    if (!boxes) return std::unexpected(boxes.error());
    if (boxes->empty() || (boxes->front() != "ftyp" && boxes->front() != "moov"))
        return std::unexpected(fmt::format("{} is not an MP4 file", shown));
    FinishOutcome out;
    if (std::find(boxes->begin(), boxes->end(), "moof") == boxes->end()) {
        out.kind = std::find(boxes->begin(), boxes->end(), "mdat") == boxes->end() ? FinishKind::no_fragment
                                                                                   : FinishKind::not_fragmented;
        return out;
    }
    const auto whole = capture::fragmented_mp4_seconds(source);
    if (!whole) return out;  // no whole fragment to keep

    auto source_info = core::io::info(capture.fd.get());
    const int folder = capture.folder.get();
    const std::string name = file.filename().string();
    auto made = create_temporary_in(folder, source_info ? source_info->permissions : 0600);
    if (!made) return std::unexpected(fmt::format("could not make a temporary file beside {}: {}", shown, made.error()));
    const std::string temp = made->first;
    const core::UniqueFd temp_fd = std::move(made->second);
    const std::string target = core::io::descriptor_path(temp_fd.get());
    auto give_up = [&](std::string why) {
        (void)core::io::remove_in(folder, temp);
        return std::unexpected(std::move(why));
    };
    auto run = app::tools::ffmpeg_command()
                   .args({"-nostdin", "-v", "error", "-y", "-i", tools::media_path_arg(source), "-map", "0", "-c", "copy",
                          "-movflags", "+faststart", "-f", "mp4", tools::media_path_arg(target)})
                   .std_in(core::Stdio::null)
                   .output(tools::kCopyBound);
    if (!run) return give_up(fmt::format("could not run ffmpeg: {}", run.error()));
    if (!run->status.success()) {
        const std::string err = last_line(core::unicode::lossy_utf8(run->stderr_text));
        return give_up(fmt::format("ffmpeg exited {}{}{}", tools::exit_code_text(run->status), err.empty() ? "" : ": ", err));
    }
    // Nothing the fragments held may be lost: the copy holds at least their length.
    const auto copied = tools::probe_duration_seconds(target);
    if (!copied || *copied + kCopyTolerance < *whole)
        return give_up(fmt::format("the copy of {} holds {} s of its {:.3f} s", shown,
                                   copied ? fmt::format("{:.3f}", *copied) : std::string("none"), *whole));
    if (auto synced = core::io::sync(temp_fd.get()); !synced)
        return give_up(fmt::format("could not write the finished copy of {}: {}", shown, core::errno_text(synced.error())));
    {
        // What lies at the name now must be the file that was copied, and nothing may record into
        // its folder: a start that moved it aside, cleared it or began a new capture there wins.
        auto names_held = files.lock_names();
        core::UniqueFd folder_held;  // no start elsewhere claims the folder until the rename is done
        auto now_there = core::io::info_in(folder, name);
        const bool same = now_there && now_there->kind == core::io::Kind::regular && now_there->device == capture.device &&
                          now_there->inode == capture.inode;
        if (!same || files.recorded_into(file.parent_path(), &folder_held)) {
            (void)core::io::remove_in(folder, temp);
            out.kind = FinishKind::moved;
            return out;
        }
        if (auto renamed = core::io::rename_in(folder, temp, name); !renamed)
            return give_up(fmt::format("could not put the finished file in place at {}: {}", shown,
                                       core::errno_text(renamed.error())));
        // A reader that began on the old file goes on in it.
        turn.release();
        core::replaced_files::replaced(file, std::move(capture.fd));
    }
    out.kind = FinishKind::finished;
    out.seconds = copied;
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

void log_outcome(const fs::path& file, const std::expected<FinishOutcome, std::string>& done) {
    if (!done) logger()->warn("Could not finish the capture {}: {}", path_text(file), done.error());
    else if (done->kind == FinishKind::finished)
        logger()->info("Finished the capture {} ({:.3f} s)", path_text(file), done->seconds.value_or(0));
    else if (done->kind == FinishKind::moved)
        logger()->info("The capture {} was moved or recorded over while it was finished; it is finished where it now lies",
                       path_text(file));
}

// A background finish, counted by its App's files (which it keeps) until it ends.
struct BackgroundFinish {
    explicit BackgroundFinish(std::shared_ptr<CaptureFiles> shared) : files(std::move(shared)), token(*files) {}
    std::shared_ptr<CaptureFiles> files;
    CaptureFiles::Token token;
};

core::runtime::Task<void> finish_in_background(std::shared_ptr<OpenedCapture> capture,
                                               std::shared_ptr<BackgroundFinish> running) {
    // The stream copy waits for a child: it belongs on the blocking pool, never on a task worker.
    auto job = [&capture, &running] { return finish_opened_capture(*running->files, std::move(*capture)); };
    const fs::path file = capture->path;
    std::expected<FinishOutcome, std::string> done = co_await core::runtime::run_blocking(job);
    log_outcome(file, done);
}

// Where a start of the program looks for captures: the buffer, the session folders and the kept ones.
std::vector<fs::path> capture_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    auto add_children = [&](const fs::path& dir, bool sessions_only) {
        fs::directory_iterator it(dir, ec);
        if (ec) return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
            const std::string name = it->path().filename().string();
            if (!sessions_only || name.starts_with("recording_") || name == "buffer") folders.push_back(it->path());
        }
    };
    add_children(root, true);
    add_children(root / "saved", false);
    return folders;
}

// A temporary file of a finish by another run of the program (this one's are still being written).
bool left_temporary(const fs::path& p) {
    const std::string name = p.filename().string();
    if (!name.starts_with(kKeptRemuxPrefix)) return false;
    const std::string own = fmt::format("{}{}-", kKeptRemuxPrefix, core::io::process_id());
    return !name.starts_with(own);
}

}  // namespace

void finish_left_captures(CaptureFiles& files, const std::vector<fs::path>& roots) {
    for (const fs::path& given : roots) {
        // Sidecars are read with no link on the way, from the root's canonical form.
        std::error_code root_ec;
        const fs::path root = fs::canonical(given, root_ec);
        if (root_ec) continue;
        for (const fs::path& folder : capture_folders(root)) {
            if (is_stream_marked(folder)) continue;  // a live stream still sends it by its offsets
            std::error_code ec;
            std::vector<fs::path> entries;
            for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                entries.push_back(it->path());
            for (const fs::path& p : entries) {
                if (left_temporary(p)) {
                    fs::remove(p, ec);
                    continue;
                }
                if (!is_media_file(p) || p.filename().string().starts_with(kKeptRemuxPrefix)) continue;
                auto opened = open_capture(files, p);
                if (!opened) continue;  // gone, not a regular file, or being recorded into now
                auto boxes = capture::list_top_level_boxes(core::io::descriptor_path(opened->fd.get()));
                if (!boxes || std::find(boxes->begin(), boxes->end(), "moof") == boxes->end()) continue;
                log_outcome(p, finish_opened_capture(files, std::move(*opened)));
            }
        }
    }
}

void finish_capture_later(std::shared_ptr<CaptureFiles> files, const fs::path& capture) {
    auto opened = open_capture(*files, capture);
    if (!opened) {
        logger()->warn("Could not finish the capture {}: {}", path_text(capture), opened.error());
        return;
    }
    // Counted from here, so a caller that waits once this returns also waits for this finish.
    auto running = std::make_shared<BackgroundFinish>(std::move(files));
    core::runtime::spawn_detached(
        finish_in_background(std::make_shared<OpenedCapture>(std::move(*opened)), std::move(running)));
}

void finish_left_captures_later(std::shared_ptr<CaptureFiles> files, std::vector<fs::path> roots) {
    auto running = std::make_shared<BackgroundFinish>(std::move(files));
    core::runtime::spawn_detached(
        [](std::vector<fs::path> all, std::shared_ptr<BackgroundFinish> held) -> core::runtime::Task<void> {
            auto job = [&all, &held] {
                finish_left_captures(*held->files, all);
                return 0;
            };
            co_await core::runtime::run_blocking(job);
        }(std::move(roots), std::move(running)));
}

bool wait_for_background_finishes(CaptureFiles& files, std::chrono::milliseconds limit) {
    return files.wait_for_background(limit);
}
#pragma GCC diagnostic pop

void to_json(core::json::Value& j, const FinishedFile& f) {
    j = core::json::Value::object();
    j["finished"] = f.finished;
    j["duration_secs"] = f.duration_secs ? core::json::Value(*f.duration_secs) : core::json::Value();
}

namespace {

// Whether `file` (canonical) belongs to the recording being made, or being stopped, right now.
bool belongs_to_live_recording(LiveRecording& state, const fs::path& file) {
    bool busy = state.stopping();
    if (!busy) {
        auto held = state.recorder_held();
        busy = !held || *held;  // a broken slot counts as busy
    }
    if (!busy) return false;
    auto dir = state.folder();
    if (!dir) return true;
    if (!*dir) return false;
    std::error_code ec;
    const fs::path session = fs::canonical(fs::path(**dir), ec);
    return ec || file.parent_path() == session;
}

}  // namespace

std::expected<FinishedFile, std::string> finish_file(LiveRecording& state, const app::PathGrants& grants,
                                                     const std::string& file_path) {
    auto access = check_path_access(state, grants, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    if (!*access) return std::unexpected(std::string(kFileDoesNotExist));
    const fs::path target = **access;
    // Granted files were picked to be read: only the program's own folder is rewritten.
    auto root = state.root();
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    if (ec || !lies_within(target, root_canonical) || !is_media_file(target))
        return std::unexpected(std::string(kOutsideForFinishing));
    if (belongs_to_live_recording(state, target)) return std::unexpected(std::string(kStillBeingRecorded));
    // A live stream reads the capture by its offsets until its marks are cleared.
    if (is_stream_marked(target.parent_path())) return FinishedFile{};
    auto done = finish_capture_now(state.files(), target, /*canonical=*/true);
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
core::runtime::Task<std::expected<FinishedFile, std::string>> finish_recording_file(ipc::App& app, std::string file_path) {
    auto& state = app.state<LiveRecording>();
    const auto& grants = app.state<app::PathGrants>();
    // Named and by reference: GCC 12 destroys a by-value capture twice inside a co_await expression.
    auto job = [&] { return finish_file(state, grants, file_path); };
    // In one of the page's slots: a flood of finishes never takes the threads that the recording's
    // own finish and the recorder control need.
    std::expected<FinishedFile, std::string> result = co_await core::runtime::run_page_job(core::runtime::media_jobs, job, core::runtime::page_work_pool());
    co_return result;
}
#pragma GCC diagnostic pop

}  // namespace lorvek::commands::record
