// The process's file descriptors as a budget. Listeners that other local users can reach (the media
// server, the game-state listener) each hold at most a share of the limit, so a flood of idle
// connections leaves the rest (the recorder's pipes and files, WebKit, the other listeners) free.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lorvek::core::descriptors {

// The soft RLIMIT_NOFILE; 1024 when it cannot be read or is unlimited.
std::size_t limit();

// What one such listener may hold open at once: a quarter of the limit, 64 to 1024.
std::size_t listener_share();

// Descriptors open in this process now (counted in /proc/self/fd), or none when that cannot be read.
std::optional<std::size_t> open_count();

// True when at least `needed` more descriptors can be opened (judged from open_count and limit).
bool have_free(std::size_t needed);

// True for the errors that say the process or the system is out of descriptors.
bool is_exhaustion(int err);

// What a recording start needs free (pipes, the capture file, audio feeds, the X connection).
inline constexpr std::size_t kRecorderNeed = 64;
inline constexpr std::string_view kOutOfDescriptors =
    "Recording could not start: Lorvek has run out of file descriptors ({} of {} in use). Something on this "
    "computer is holding many connections to Lorvek open; close it, or raise the limit (ulimit -n), and try again.";

// The same for an error already worded by core::errno_text, as core::Command reports a failed start.
bool is_exhaustion_text(std::string_view error);

}  // namespace lorvek::core::descriptors
