// The parts of the shortcut facility that do not depend on the windowing system.
#include "platform/global_shortcuts.hpp"

#include <cstdlib>
#include <utility>

#include "core/unicode.hpp"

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

std::string session_type_from_env(const std::optional<std::string>& xdg, const std::optional<std::string>& wayland,
                                  const std::optional<std::string>& display) {
    using core::unicode::trim_white_space;
    std::optional<std::string> fallback;
    if (xdg) {
        std::string t = core::unicode::to_lower_full(trim_white_space(*xdg));
        if (t == "x11" || t == "wayland") return t;
        if (!t.empty()) fallback = t;
    }
    // X started by hand from a console login (startx) keeps the login's "tty": the displays tell.
    if (wayland && !trim_white_space(*wayland).empty()) return "wayland";
    if (display && !trim_white_space(*display).empty()) return "x11";
    return fallback.value_or("unknown");
}

std::string session_type_from_env() {
    auto text = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !core::unicode::is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    return session_type_from_env(text("XDG_SESSION_TYPE"), text("WAYLAND_DISPLAY"), text("DISPLAY"));
}

}  // namespace lorvek::platform
