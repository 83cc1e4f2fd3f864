// Finishing the program's own MP4s: once nothing writes a capture any more (the stop, a capture cut
// off by a kill and completed on the next start, a capture set aside, a clip kept whole), its header
// gets the length its fragments hold, so every player reads it whole. Also the command with which
// the page finishes a recording made before captures were finished.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "commands/record/state.hpp"
#include "core/json.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kStillBeingRecorded = "This recording is still being made; it is finished when it stops.";

// Finishes `capture` in place. A failure is logged and leaves the file as it was. The answer is the
// length of its whole fragments (for the sidecar), or none when it has no fragment or is not
// fragmented MP4.
std::optional<double> finish_capture(const std::filesystem::path& capture);

struct FinishedFile {
    bool finished = false;                 // this call wrote the header
    std::optional<double> duration_secs;   // what the header says now; none for a file it cannot measure
};
void to_json(core::json::Value& j, const FinishedFile& f);

// The command body: a media file the path rule allows, inside the recordings root (a file the user
// only picked to read is never written), and not the capture being recorded now.
std::expected<FinishedFile, std::string> finish_file(RecorderState& state, const std::string& file_path);
core::runtime::Task<std::expected<FinishedFile, std::string>> finish_recording_file(app::App& app, std::string file_path);

}  // namespace lorvek::commands::record
