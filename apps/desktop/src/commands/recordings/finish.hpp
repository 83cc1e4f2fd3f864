// Finishing the program's own captures. While a capture grows it is fragmented MP4 whose header says
// nothing of its length (it could not know it), so a player reads only the fragments it has indexed
// and cannot seek into the rest. Once nothing writes it any more, the capture is rewritten as a plain
// MP4 under a temporary name in its folder (a stream copy, no re-encoding) and renamed over itself:
// at every moment the path holds either the whole old file or the whole new one, and a failure leaves
// the old one as it was. The copy is made from the file opened when the finish was asked for, and
// only replaces that very file: when a start has moved it aside, cleared it or begun a new capture at
// its name meanwhile, the copy is dropped and the file is finished where it now lies.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_grants.hpp"
#include "ipc/app.hpp"
#include "commands/recordings/capture_files.hpp"
#include "commands/recordings/live_recording.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kStillBeingRecorded = "This recording is still being made; it is finished when it stops.";
inline constexpr std::string_view kOutsideForFinishing =
    "Only recordings inside the Lorvek recording directory can be finished.";

enum class FinishKind {
    finished,        // rewritten with its length in its header
    not_fragmented,  // a plain MP4 already: nothing to do
    no_fragment,     // not one whole fragment to keep: left as it is
    moved,           // no longer at its name (moved aside, cleared or recorded over): left to its new place
};

// A capture opened for finishing: the file as it was when the finish was asked for.
struct OpenedCapture {
    std::filesystem::path path;  // absolute
    core::UniqueFd folder;       // the folder it lies in, as opened with it
    core::UniqueFd fd;
    std::uint64_t device = 0, inode = 0;
};
// Opens the capture as it lies at its name now. With `canonical` (a path the path rule made
// canonical) no link on its way is followed: a folder swapped for a link since the check is refused.
// No finish opens or replaces a file in the folder `files` (or another App, or process) records into.
std::expected<OpenedCapture, std::string> open_capture(CaptureFiles& files, const std::filesystem::path& capture,
                                                       bool canonical = false);

struct FinishOutcome {
    FinishKind kind = FinishKind::no_fragment;
    std::optional<double> seconds;  // the finished file's length
};

// Finishes `capture` now, on the calling thread (it waits for ffmpeg). Two calls for one file never
// run at once: the second waits and then finds the first one's result. The error leaves the file
// untouched: a file that is not MP4, a folder where no temporary file can be made, a copy that came
// out shorter than the whole fragments it had.
std::expected<FinishOutcome, std::string> finish_capture_now(CaptureFiles& files, const std::filesystem::path& capture,
                                                             bool canonical = false);
std::expected<FinishOutcome, std::string> finish_opened_capture(CaptureFiles& files, OpenedCapture capture);

// The same in the background; a failure goes to the log. The file is opened now, so what is finished
// is what lies at the name at this moment, whatever happens to the name later.
void finish_capture_later(std::shared_ptr<CaptureFiles> files, const std::filesystem::path& capture);

// The stopped captures under each root that are still fragmented (a finish ended by the program's
// exit, a capture cut off by a crash), finished in the background one after another, and the
// temporary files of finishes that never ended removed. For the program's start; the first form
// runs on the calling thread.
void finish_left_captures(CaptureFiles& files, const std::vector<std::filesystem::path>& roots);
void finish_left_captures_later(std::shared_ptr<CaptureFiles> files, std::vector<std::filesystem::path> roots);

// Waits, at most `limit`, until no finish `files` started in the background (by the two `_later`
// forms) is still running; true when none is. Such a finish runs ffmpeg and ffprobe, which read the
// process's environment as they start, so whoever changes the environment waits here first (for
// each App whose finishes may run).
bool wait_for_background_finishes(CaptureFiles& files, std::chrono::milliseconds limit);

struct FinishedFile {
    bool finished = false;                // this call rewrote it
    std::optional<double> duration_secs;  // the finished file's length, when this call measured one
};
void to_json(core::json::Value& j, const FinishedFile& f);

// The command body: a media file the path rule allows, inside the recordings root (a file the user
// only picked to read is never rewritten), not the capture being recorded or stopped now, and not
// one a live stream still reads.
std::expected<FinishedFile, std::string> finish_file(LiveRecording& state, const app::PathGrants& grants,
                                                     const std::string& file_path);
core::runtime::Task<std::expected<FinishedFile, std::string>> finish_recording_file(ipc::App& app, std::string file_path);

}  // namespace lorvek::commands::record
