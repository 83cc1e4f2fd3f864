// Screen capture: the displays and windows that can be recorded, and BGRA frames of one of them.
// Callers never see which windowing system serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorvek::platform {

enum class CaptureTargetKind { display, window };

struct CaptureTarget {
    CaptureTargetKind kind = CaptureTargetKind::display;
    // Stable while the display or window exists; written in decimal it is the video source id.
    std::uint32_t id = 0;
    // A display's device name, or a window's title as read.
    std::string title;
    // Where the target lies on the screen (a display's rectangle; a window's size when listed).
    int x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct CaptureSupport {
    bool supported = false;
    std::string detail;  // why not, when not
};

// Whether frames can be captured on this desktop at all.
CaptureSupport screen_capture_support();

// Displays first (in the system's monitor order), then top-level windows of other programs that are
// shown and carry a title. Fails only when the desktop cannot be reached at all.
std::expected<std::vector<CaptureTarget>, std::string> list_capture_targets();

// The name of the desktop connection that ffmpeg's own grabber needs (e.g. ":0"); empty without one.
std::string capture_display_name();

struct CaptureOptions {
    CaptureTarget target;
    std::uint32_t framerate = 60;  // at least 1
    bool draw_cursor = true;
};

enum class CaptureErrorKind { unsupported, permission_denied, target_gone };

struct CaptureError {
    CaptureErrorKind kind;
    std::string detail;
};

// "Unsupported", "PermissionDenied" or "TargetGone", followed by the detail.
std::string describe(const CaptureError& error);

// One frame: width × height pixels, 4 bytes each (blue, green, red, alpha), rows top to bottom with
// no gap. The bytes stay valid until the next call on the capturer that gave them.
struct BgraFrame {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> pixels;
    // When the picture was taken, on the steady clock (std::chrono::steady_clock, microseconds since
    // its epoch); 0 when the capturer cannot tell, and the pump takes the time the frame reached it.
    std::int64_t captured_at_us = 0;
};

class Capturer {
public:
    virtual ~Capturer() = default;
    // Waits at most `timeout` for the next frame (frames come at the asked rate). Gives a frame, no
    // frame when the wait ran out, or the error text once the capture has ended for good (the window
    // closed, the desktop went away, or the capturer was stopped).
    virtual std::expected<std::optional<BgraFrame>, std::string> next_frame(std::chrono::milliseconds timeout) = 0;
    // Releases everything; later next_frame calls fail with "capturer already stopped".
    virtual void stop() = 0;
    // Safe from any thread, for a stop that should not wait for the next frame: a next_frame waiting
    // now gives no frame at once, and so does every later call, without waiting.
    virtual void interrupt() = 0;
    // How many frames a frame's bytes outlive: 1 means they change with the next call, 2 that they
    // stay as they are until the call after that (frames alternate between two buffers).
    virtual int frame_lifetime() const { return 1; }
};

std::expected<std::unique_ptr<Capturer>, CaptureError> build_capturer(const CaptureOptions& options);

}  // namespace lorvek::platform
