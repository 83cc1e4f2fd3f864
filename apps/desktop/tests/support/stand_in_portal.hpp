// A stand-in for the desktop's ScreenCast portal, for the cases a real compositor's portal cannot be
// made to show (a refused grant, a cancelled or unanswered chooser, a share revoked from the desktop).
// It follows the portal's documented D-Bus interface on the session bus and hands out a real PipeWire
// stream: a video source of its own painting a known picture (a colour with a moving white bar). It
// runs on a WaylandStack started without the real portal (support/wayland_stack.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace lorvek::testing {

class StandInPortal {
public:
    // What the chooser does when it has to open (no grant, or a refused one).
    enum class Chooser { pick, cancel, never_answer };

    StandInPortal(std::uint32_t width, std::uint32_t height, std::uint32_t framerate);
    ~StandInPortal();
    StandInPortal(const StandInPortal&) = delete;
    StandInPortal& operator=(const StandInPortal&) = delete;

    void set_chooser(Chooser c);
    // Every grant handed out so far is refused from now on.
    void refuse_grants();
    // The picture's colour, as red, green and blue.
    void set_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // The bar stops moving and no frame is sent while the picture stands still.
    void hold_still(bool still);
    // Ends the share as the desktop's indicator does: the session's Closed signal.
    void revoke();
    // Ends the stream's node, as a compositor that went away.
    void drop_stream();

    // How often the chooser opened, and how often it was closed by the caller (Request.Close).
    int chooser_opened() const;
    int chooser_closed() const;
    int frames_sent() const;
    // The window the last Start named as the chooser's parent ("" for none).
    std::string start_parent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lorvek::testing
