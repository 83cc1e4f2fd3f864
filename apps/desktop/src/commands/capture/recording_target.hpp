// What a recording is pointed at: the video source id read as a number, the display or window it
// names among the capture targets, and the x11grab source the hardware path records from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/capture/capture_args.hpp"
#include "commands/capture/recording_config.hpp"
#include "platform/screen_capture.hpp"

namespace lorvek::commands::capture {

// The display or window whose id, in decimal, equals `id` byte for byte.
std::optional<platform::CaptureTarget> find_display_target(std::vector<platform::CaptureTarget> targets,
                                                           const std::string& id);
std::optional<platform::CaptureTarget> find_window_target(std::vector<platform::CaptureTarget> targets,
                                                          const std::string& id);

// The video source id read as an unsigned 64-bit number: an optional "+", then digits only.
std::optional<std::uint64_t> parse_source_number(const std::optional<std::string>& id);

// The x11grab source for the hardware path, or none when there is nothing to try.
std::optional<X11GrabSource> grabber_source(const RecordingConfig& config);

}  // namespace lorvek::commands::capture
