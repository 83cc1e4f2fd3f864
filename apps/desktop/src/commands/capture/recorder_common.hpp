// What the recorder's files share: the log target all of them write to, and how often their loops
// look at a stop flag.
#pragma once

#include <chrono>
#include <memory>

#include "core/log.hpp"

namespace lorvek::commands::capture {

inline constexpr auto kStopCheck = std::chrono::milliseconds(100);

inline std::shared_ptr<spdlog::logger> recorder_logger() {
    return core::log::target("lorvek_lib::commands::record_windows");
}

}  // namespace lorvek::commands::capture
