// The run mode's loop, one for every window system: frames read from the input on a thread of their
// own, the newest presented, the toasts' redraw timer kept. A window system gives only its surface and
// its way of waiting, during which it handles its own display's events.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "present.hpp"

namespace lorvek::overlay {

enum class Waited { Woken, TimedOut, DisplayGone };

class LoopPlatform {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    virtual ~LoopPlatform() = default;
    virtual PresentTarget& surface() = 0;
    // Handles the display's events until `wake_fd` can be read (Woken) or `deadline` passes
    // (TimedOut); DisplayGone once the display is lost.
    virtual Waited wait(int wake_fd, Deadline deadline) = 0;
};

// Presents the frames read from `input_fd` until the input ends or the display is lost (0 either way);
// 1 when the loop cannot start. The reader thread is left behind, perhaps blocked on its read.
int run_frame_loop(LoopPlatform& platform, int input_fd, const std::function<void(const std::string&)>& report);

}  // namespace lorvek::overlay
