#include "app/windows.hpp"

#include <mutex>

namespace lorvek::app {
namespace {

std::mutex g_mutex;
WindowOps g_ops;

bool call(std::function<bool(const std::string&)> WindowOps::*which, const std::string& label) {
    std::function<bool(const std::string&)> fn;
    {
        std::lock_guard lock(g_mutex);
        fn = g_ops.*which;
    }
    return fn && fn(label);
}

}  // namespace

void install_window_ops(WindowOps ops) {
    std::lock_guard lock(g_mutex);
    g_ops = std::move(ops);
}

bool hide_window(const std::string& label) { return call(&WindowOps::hide, label); }
bool show_window(const std::string& label) { return call(&WindowOps::show, label); }
bool focus_window(const std::string& label) { return call(&WindowOps::focus, label); }

}  // namespace lorvek::app
