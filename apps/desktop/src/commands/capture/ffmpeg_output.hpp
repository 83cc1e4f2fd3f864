// The two threads that read ffmpeg's output while it records: its standard output, fragmented MP4,
// copied box by box into the capture file, and its error stream turned into log lines and notices.
#pragma once

#include <filesystem>
#include <memory>

#include "commands/tools/recorder_notices.hpp"

namespace lorvek::commands::capture {

// Thread bodies, exposed for the tests; each closes the descriptor it is given.
void write_capture_output(int fd, std::filesystem::path capture_path, std::shared_ptr<tools::NoticeRing> ring);
void read_ffmpeg_stderr(int fd, std::shared_ptr<tools::NoticeRing> ring);

}  // namespace lorvek::commands::capture
