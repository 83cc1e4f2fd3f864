/*
 * Passes window requests, made by label through an App, to the functions held in its WindowOps
 * record.
 */
#include "app/windows.hpp"

namespace lorvek::app {

bool WindowOps::call(std::function<bool(const std::string&)> Functions::*which, const std::string& label) const {
    // Calling an empty std::function throws, so a slot that was not given is tested first and
    // answers false; hide, show and focus share this one test.
    const auto& fn = functions_.*which;
    return fn && fn(label);
}

std::string WindowOps::portal_handle(const std::string& label) const {
    return functions_.portal_handle ? functions_.portal_handle(label) : std::string();
}

bool hide_window(const ipc::App& app, const std::string& label) { return app.state<WindowOps>().hide(label); }

bool show_window(const ipc::App& app, const std::string& label) { return app.state<WindowOps>().show(label); }

bool focus_window(const ipc::App& app, const std::string& label) { return app.state<WindowOps>().focus(label); }

std::string window_portal_handle(const ipc::App& app, const std::string& label) {
    return app.state<WindowOps>().portal_handle(label);
}

}  // namespace lorvek::app
