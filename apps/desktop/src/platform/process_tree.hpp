// What the per-program sound capture needs of a process beyond the process list: its parent, and
// whether it still runs.
#pragma once

#include <cstdint>
#include <optional>

namespace lorvek::platform {

// The parent's id, or none when the process is gone or has no parent.
std::optional<std::uint32_t> parent_process(std::uint32_t pid);

// True while the process exists and has not ended (a zombie waiting to be reaped has ended).
bool process_running(std::uint32_t pid);

}  // namespace lorvek::platform
