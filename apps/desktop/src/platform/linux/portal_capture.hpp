// The Wayland capture: the ScreenCast portal hands over a PipeWire stream, read in shared memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/screen_capture.hpp"

namespace lorvek::platform::portal {

// How long the chooser may stay open for a start by hand, and how long a start that may not ask
// waits for the portal to restore its grant before it gives up (the portal shows its chooser instead
// of answering when it refuses the token).
inline constexpr auto kChooserLimit = std::chrono::minutes(3);
inline constexpr auto kRestoreLimit = std::chrono::seconds(4);
// Every other portal call.
inline constexpr auto kCallLimit = std::chrono::seconds(10);

std::expected<std::unique_ptr<Capturer>, CaptureError> build_portal_capturer(const CaptureOptions& options);

// Frames of one node of a PipeWire remote, in shared-memory buffers, as BGRA at the first size.
class PipeWireStream {
public:
    virtual ~PipeWireStream() = default;
    // Waits at most `timeout`; a frame (valid until the next call), none, or why the stream ended.
    virtual std::expected<std::optional<BgraFrame>, std::string> next_frame(std::chrono::milliseconds timeout) = 0;
    virtual void interrupt() = 0;
    // Ends the stream with `text` (the portal closed the session): every later read reports it.
    virtual void end(std::string text) = 0;
};
// Takes the remote's descriptor over, whatever happens.
std::expected<std::unique_ptr<PipeWireStream>, std::string> open_pipewire_stream(int remote_fd, std::uint32_t node,
                                                                                 std::uint32_t framerate);

}  // namespace lorvek::platform::portal
