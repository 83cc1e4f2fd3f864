#include "app/windows.hpp"

namespace lorvek::app {

void WindowOps::install(Functions functions) {
    std::lock_guard lock(mutex_);
    functions_ = std::move(functions);
}

bool WindowOps::call(std::function<bool(const std::string&)> Functions::*which, const std::string& label) const {
    std::function<bool(const std::string&)> fn;
    {
        std::lock_guard lock(mutex_);
        fn = functions_.*which;
    }
    return fn && fn(label);
}

std::string WindowOps::portal_handle(const std::string& label) const {
    std::function<std::string(const std::string&)> fn;
    {
        std::lock_guard lock(mutex_);
        fn = functions_.portal_handle;
    }
    return fn ? fn(label) : std::string();
}

bool hide_window(const ipc::App& app, const std::string& label) {
    const auto* ops = app.try_state<WindowOps>();
    return ops != nullptr && ops->hide(label);
}

bool show_window(const ipc::App& app, const std::string& label) {
    const auto* ops = app.try_state<WindowOps>();
    return ops != nullptr && ops->show(label);
}

bool focus_window(const ipc::App& app, const std::string& label) {
    const auto* ops = app.try_state<WindowOps>();
    return ops != nullptr && ops->focus(label);
}

std::string window_portal_handle(const ipc::App& app, const std::string& label) {
    const auto* ops = app.try_state<WindowOps>();
    return ops != nullptr ? ops->portal_handle(label) : std::string();
}

}  // namespace lorvek::app
