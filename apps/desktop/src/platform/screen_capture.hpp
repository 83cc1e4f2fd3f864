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
#include <string_view>
#include <vector>

namespace lorvek::platform {

// `portal`: whatever the user shares through the desktop's ScreenCast portal (Wayland); it is never
// listed, the portal's own dialog chooses it.
enum class CaptureTargetKind { display, window, portal };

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

// Whether this session's bus offers the ScreenCast portal, and what it can share.
struct PortalSupport {
    bool available = false;
    std::string detail;  // why not, when not
    bool monitors = false, windows = false;
    bool cursor_embedded = false;
};
PortalSupport portal_capture_support();

// How a portal capture asks: with the grant of an earlier choice, and whether the desktop's chooser may
// open at all (never over a game, for an unattended start).
struct PortalRequest {
    std::optional<std::string> restore_token;
    bool may_ask = true;
    // The window the chooser belongs to ("x11:…" or "wayland:…"), empty when there is none.
    std::string parent_window;
};

// What the portal granted: the token that lets the next start skip the chooser, and what was shared,
// as far as the portal tells.
struct PortalGrant {
    std::optional<std::string> restore_token;
    std::string chosen;
};

// What a portal capture that did not start says, as the user reads it.
inline constexpr std::string_view kNoPortal =
    "Recording on Wayland needs the desktop's screen-share portal: install xdg-desktop-portal and the portal back "
    "end of your desktop (xdg-desktop-portal-gnome, -kde, -wlr or -hyprland), then log in again.";
inline constexpr std::string_view kChooseOnce =
    "This automatic start could not record: the desktop wants the screen or window chosen again. Choose it once "
    "in the Record dialog; later starts then record it without asking.";
inline constexpr std::string_view kCancelled =
    "The screen choice was cancelled in the desktop's dialog, so nothing is being recorded.";
inline constexpr std::string_view kChooserTimedOut =
    "The desktop's screen-share dialog got no answer in time, so nothing is being recorded.";
inline constexpr std::string_view kStoppedWhileChoosing =
    "The recording was stopped while the desktop's screen-share dialog was open.";

// How a portal capture's stream ended.
inline constexpr std::string_view kShareEnded =
    "The desktop ended the screen share: the shared screen or window was closed, or sharing was stopped from "
    "the desktop's indicator.";
inline constexpr std::string_view kSourceGone = "The shared screen or window is gone.";
inline constexpr std::string_view kPipeWireGone = "PipeWire went away: the compositor or the PipeWire service stopped.";


struct CaptureOptions {
    CaptureTarget target;
    std::uint32_t framerate = 60;  // at least 1
    bool draw_cursor = true;
    PortalRequest portal;  // for a portal target only
};

// `cancelled`: the user closed the portal's chooser; `choice_needed`: the chooser would have had to
// open for a start that may not ask.
enum class CaptureErrorKind { unsupported, permission_denied, target_gone, cancelled, choice_needed };

struct CaptureError {
    CaptureErrorKind kind;
    std::string detail;
};

// "Unsupported", "PermissionDenied", "TargetGone", "Cancelled" or "ChoiceNeeded", followed by the detail.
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
    // A portal capture's grant, once it runs; nothing for any other capture.
    virtual std::optional<PortalGrant> portal_grant() const { return std::nullopt; }
};

std::expected<std::unique_ptr<Capturer>, CaptureError> build_capturer(const CaptureOptions& options);

}  // namespace lorvek::platform
