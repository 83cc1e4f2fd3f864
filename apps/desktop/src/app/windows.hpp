// Window operations by label for command bodies (the region picker hides window "main" while the
// user picks, then shows and focuses it again). The shell installs them at start-up; any thread.
#pragma once

#include <functional>
#include <string>

namespace lorvek::app {

struct WindowOps {
    std::function<bool(const std::string& label)> hide;
    std::function<bool(const std::string& label)> show;
    std::function<bool(const std::string& label)> focus;
};

void install_window_ops(WindowOps ops);

// False when there is no such window, or no shell (tests of command bodies).
bool hide_window(const std::string& label);
bool show_window(const std::string& label);
bool focus_window(const std::string& label);

}  // namespace lorvek::app
