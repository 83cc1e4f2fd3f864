// Finishing the program's own captures. While a capture grows it is fragmented MP4 whose header says
// nothing of its length (it could not know it), so a player reads only the fragments it has indexed
// and cannot seek into the rest. Once nothing writes it any more, the capture is rewritten as a plain
// MP4 under a temporary name in its folder (a stream copy, no re-encoding) and renamed over itself:
// at every moment the path holds either the whole old file or the whole new one, and a failure leaves
// the old one as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "commands/record/state.hpp"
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
};

struct FinishOutcome {
    FinishKind kind = FinishKind::no_fragment;
    std::optional<double> seconds;  // the finished file's length
};

// Finishes `capture` now, on the calling thread (it waits for ffmpeg). Two calls for one file never
// run at once: the second waits and then finds the first one's result. The error leaves the file
// untouched: a file that is not MP4, a folder where no temporary file can be made, a copy that came
// out shorter than the whole fragments it had.
std::expected<FinishOutcome, std::string> finish_capture_now(const std::filesystem::path& capture);

// The same in the background, below normal priority; a failure goes to the log.
void finish_capture_later(std::filesystem::path capture);

struct FinishedFile {
    bool finished = false;                // this call rewrote it
    std::optional<double> duration_secs;  // the finished file's length, when this call measured one
};
void to_json(core::json::Value& j, const FinishedFile& f);

// The command body: a media file the path rule allows, inside the recordings root (a file the user
// only picked to read is never rewritten), not the capture being recorded or stopped now, and not
// one a live stream still reads.
std::expected<FinishedFile, std::string> finish_file(RecorderState& state, const std::string& file_path);
core::runtime::Task<std::expected<FinishedFile, std::string>> finish_recording_file(app::App& app, std::string file_path);

}  // namespace lorvek::commands::record
