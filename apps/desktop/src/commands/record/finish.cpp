#include "commands/record/finish.hpp"

#include <fmt/format.h>

#include "commands/mp4_stream.hpp"
#include "commands/record/library.hpp"
#include "commands/record/session_media.hpp"
#include "core/log.hpp"

namespace lorvek::commands::record {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::log::target(kRecordTarget); }

inline constexpr std::string_view kOutsideForFinishing =
    "Only recordings inside the Lorvek recording directory can be finished.";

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

std::optional<double> finish_capture(const fs::path& capture) {
    auto done = finish_fragmented_mp4(capture);
    if (!done) {
        logger()->warn("Could not write the length into {}: {}", path_text(capture), done.error());
        return std::nullopt;
    }
    if (done->kind == Mp4Finish::Kind::finished)
        logger()->info("Wrote the length ({:.3f} s) into {}", done->header_seconds, path_text(capture));
    return done->seconds;
}

void to_json(core::json::Value& j, const FinishedFile& f) {
    j = core::json::Value::object();
    j["finished"] = f.finished;
    j["duration_secs"] = f.duration_secs ? core::json::Value(*f.duration_secs) : core::json::Value();
}

std::expected<FinishedFile, std::string> finish_file(RecorderState& state, const std::string& file_path) {
    auto access = check_path_access(state, file_path, Access::reading);
    if (!access) return std::unexpected(access.error());
    if (!*access) return std::unexpected(std::string(kFileDoesNotExist));
    const fs::path target = **access;
    // Granted files were picked to be read: only the program's own folder is written.
    auto root = resolve_output_dir(state);
    if (!root) return std::unexpected(root.error());
    std::error_code ec;
    const fs::path root_canonical = fs::canonical(fs::path(*root), ec);
    if (ec || !lies_within(target, root_canonical) || !is_media_file(target))
        return std::unexpected(std::string(kOutsideForFinishing));
    if (belongs_to_live_recording(state, target)) return std::unexpected(std::string(kStillBeingRecorded));
    auto done = finish_fragmented_mp4(target);
    if (!done) {
        logger()->warn("Could not write the length into {}: {}", path_text(target), done.error());
        return std::unexpected(done.error());
    }
    FinishedFile out;
    out.finished = done->kind == Mp4Finish::Kind::finished;
    if (done->kind == Mp4Finish::Kind::finished || done->kind == Mp4Finish::Kind::already_finished)
        out.duration_secs = done->header_seconds;
    if (out.finished) logger()->info("Wrote the length ({:.3f} s) into {}", done->header_seconds, path_text(target));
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
