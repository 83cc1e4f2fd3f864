// The parts of the shortcut facility that do not depend on the windowing system.
#include "platform/global_shortcuts.hpp"

#include <cstdlib>
#include <utility>

namespace lorvek::platform {
namespace {

// Used where the session gives us no way to see keys system-wide: it must never claim a key.
class UnavailableShortcuts final : public GlobalShortcuts {
public:
    explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
    void set_handler(ShortcutHandler) override {}
    std::expected<void, std::string> register_shortcut(const Shortcut&) override {
        return std::unexpected(reason_);
    }
    std::expected<void, std::string> unregister_all() override { return {}; }
    bool grabs_keys() const override { return false; }
    int poll_fd() const override { return -1; }
    void dispatch() override {}

private:
    std::string reason_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> unavailable_global_shortcuts(std::string reason) {
    return std::make_unique<UnavailableShortcuts>(std::move(reason));
}

std::string session_type_from_env() {
    auto text = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    };
    std::string declared = text("XDG_SESSION_TYPE");
    if (declared == "x11" || declared == "wayland") return declared;
    // X started by hand from a console login (startx) keeps the login's "tty": the displays tell.
    if (!text("WAYLAND_DISPLAY").empty()) return "wayland";
    if (!text("DISPLAY").empty()) return "x11";
    return declared.empty() ? "tty" : declared;
}

}  // namespace lorvek::platform
