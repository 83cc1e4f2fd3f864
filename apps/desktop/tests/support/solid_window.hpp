// A window that covers the whole screen of the current display (a private Xvfb) in one colour, and
// changes colour when told: a picture whose change happens at a time the test knows.
#pragma once

#include <chrono>
#include <cstdint>

struct _XDisplay;

namespace lorvek::testing {

class SolidWindow {
public:
    // Throws when the display cannot be opened. Shown and filled with `rgb` before it returns.
    explicit SolidWindow(std::uint32_t rgb);
    ~SolidWindow();
    SolidWindow(const SolidWindow&) = delete;
    SolidWindow& operator=(const SolidWindow&) = delete;

    // The wall-clock times between which the server made the change: just before the request, and
    // once the server has answered a request sent after it.
    struct Change {
        std::chrono::system_clock::time_point after_no_earlier_than;
        std::chrono::system_clock::time_point done_by;
    };
    Change fill(std::uint32_t rgb);

private:
    _XDisplay* dpy_;
    unsigned long window_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace lorvek::testing
