// Window operations by label for command bodies (the region picker hides window "main" while the
// user picks, then shows and focuses it again). `WindowOps` is a state record made with the shell's
// functions (a test gives its own, or none), which the commands reach through their App. Any thread.
#pragma once

#include <functional>
#include <string>

#include "ipc/app.hpp"

namespace lorvek::app {

class WindowOps {
public:
    struct Functions {
        std::function<bool(const std::string& label)> hide;
        std::function<bool(const std::string& label)> show;
        std::function<bool(const std::string& label)> focus;
        std::function<std::string(const std::string& label)> portal_handle;
    };

    explicit WindowOps(Functions functions) : functions_(std::move(functions)) {}

    // False when there is no such window, or no function was given.
    bool hide(const std::string& label) const { return call(&Functions::hide, label); }
    bool show(const std::string& label) const { return call(&Functions::show, label); }
    bool focus(const std::string& label) const { return call(&Functions::focus, label); }
    // The window's name for the desktop's portals; empty when there is none.
    std::string portal_handle(const std::string& label) const;

private:
    bool call(std::function<bool(const std::string&)> Functions::*which, const std::string& label) const;

    const Functions functions_;
};

// Through the App's WindowOps record; false when it was given no such function.
bool hide_window(const ipc::App& app, const std::string& label);
bool show_window(const ipc::App& app, const std::string& label);
bool focus_window(const ipc::App& app, const std::string& label);
std::string window_portal_handle(const ipc::App& app, const std::string& label);

}  // namespace lorvek::app
