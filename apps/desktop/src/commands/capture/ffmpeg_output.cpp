/*
 * Drains the two descriptors ffmpeg writes to, each function blocking in its own loop until its
 * input ends or fails. Both report through the recorder log and one shared NoticeRing, which each
 * holds by shared_ptr for as long as it runs.
 */
#include "commands/capture/ffmpeg_output.hpp"

#include <cstddef>
#include <fmt/format.h>
#include <string>

#include "commands/capture/mp4_stream.hpp"
#include "commands/capture/recorder_common.hpp"
#include "core/child_process.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::capture {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStderrBlock = 4096;
constexpr std::size_t kStderrLineMax = 1000;

void flush_ffmpeg_stderr_line(tools::NoticeRing& ring, std::string& buffer) {
    if (buffer.empty()) return;
    // Decoding waits for the whole line, so a multi-byte character split between two reads is
    // still put together correctly.
    std::string line = core::unicode::trim_white_space(core::unicode::lossy_utf8(buffer));
    buffer.clear();
    if (line.empty()) return;
    recorder_logger()->info("ffmpeg: {}", line);
    tools::push_recorder_notice(ring, std::move(line));
}

}  // namespace

void write_capture_output(int fd, fs::path capture_path, std::shared_ptr<tools::NoticeRing> ring) {
    CopyHooks hooks;
    hooks.on_filter_stopped = [&](const std::string& reason) {
        recorder_logger()->error("ffmpeg's output stopped being whole MP4 boxes ({}); {} ends at the last whole box",
                                 reason, capture_path.string());
        tools::push_recorder_notice(*ring, fmt::format("error: the recording stream broke off ({}); the capture file ends "
                                                "at the last whole box",
                                                reason));
    };
    // The hook borrows capture_path and ring, which live until this call is over. A success
    // carries the byte count, a failure its text.
    auto result = copy_fragmented_mp4(fd, capture_path, hooks);
    if (result) {
        recorder_logger()->info("Capture writer finished: {} bytes in {}", *result, capture_path.string());
    } else {
        recorder_logger()->error("Could not write the recording to {}: {}", capture_path.string(), result.error());
        tools::push_recorder_notice(*ring, fmt::format("error: could not write the recording: {}", result.error()));
    }
}

void read_ffmpeg_stderr(int fd, std::shared_ptr<tools::NoticeRing> ring) {
    core::UniqueFd closer(fd);  // the read end, closed when the thread is done with it
    char block[kStderrBlock];
    std::string line;
    for (;;) {
        auto n = core::io::read(fd, block);
        // A read error ends the loop just as end of input does.
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
            char c = block[i];
            // A carriage return ends a line too, as ffmpeg redraws its progress line with it; the
            // empty line inside "\r\n" is dropped by the flush. Past 1000 bytes the rest of a line
            // is discarded but still read, so memory stays bounded and the pipe keeps draining.
            if (c == '\r' || c == '\n') flush_ffmpeg_stderr_line(*ring, line);
            else if (line.size() < kStderrLineMax) line.push_back(c);
        }
    }
    // The last line may have come without a line ending.
    flush_ffmpeg_stderr_line(*ring, line);
}

}  // namespace lorvek::commands::capture
