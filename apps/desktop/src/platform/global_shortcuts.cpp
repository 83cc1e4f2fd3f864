// The parts of the shortcut facility that do not depend on the windowing system.
#include "platform/global_shortcuts.hpp"

#include <cstdlib>
#include <utility>

#include "core/unicode.hpp"
#include "platform/portal_shortcuts.hpp"

namespace lorvek::platform {
namespace {

// Used where the session gives us no way to see keys system-wide: it must never claim a key.
class UnavailableShortcuts final : public GlobalShortcuts {
public:
    // The reason is kept because every later registration is answered with it.
    explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
    // The handler is dropped: dispatch() here does nothing, so there would never be a press to
    // report.
    void set_handler(ShortcutHandler) override {}
    std::expected<void, std::string> register_shortcut(const Shortcut&) override {
        return std::unexpected(reason_);
    }
    // Succeeds because nothing was ever registered, so there is nothing to release.
    std::expected<void, std::string> unregister_all() override { return {}; }
    bool grabs_keys() const override { return false; }
    int poll_fd() const override { return -1; }
    void dispatch() override {}

private:
    std::string reason_;
};

// Unlike UnavailableShortcuts it reports success for each registration, though it holds no key
// either. Callers that need to know whether keys are really grabbed must ask grabs_keys(), not
// rely on the result of register_shortcut().
class DesktopBoundShortcuts final : public GlobalShortcuts {
public:
    void set_handler(ShortcutHandler) override {}
    std::expected<void, std::string> register_shortcut(const Shortcut&) override { return {}; }
    std::expected<void, std::string> unregister_all() override { return {}; }
    bool grabs_keys() const override { return false; }
    int poll_fd() const override { return -1; }
    void dispatch() override {}
};

// Returns a copy, since the pointer from getenv may stop being valid when the environment changes.
// A variable set to an empty text is still returned as present, which is why the functions below
// test for blank values themselves.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !core::unicode::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::unique_ptr<GlobalShortcuts> unavailable_global_shortcuts(std::string reason) {
    return std::make_unique<UnavailableShortcuts>(std::move(reason));
}

std::unique_ptr<GlobalShortcuts> desktop_bound_shortcuts() { return std::make_unique<DesktopBoundShortcuts>(); }

// Works only on the values passed in; the overload without parameters reads the environment. The
// compositors' own variables are tested before the desktop list, so they win when the two
// disagree.
std::optional<std::string> compositor_from_env(const std::optional<std::string>& hyprland,
                                               const std::optional<std::string>& swaysock,
                                               const std::optional<std::string>& current_desktop) {
    using core::unicode::trim_white_space;
    if (hyprland && !trim_white_space(*hyprland).empty()) return "hyprland";
    if (swaysock && !trim_white_space(*swaysock).empty()) return "sway";
    if (!current_desktop) return std::nullopt;
    std::optional<std::string> first;
    // A view into current_desktop, shortened from the front as entries are read.
    std::string_view rest = *current_desktop;
    while (true) {
        auto colon = rest.find(':');
        // Without a colon the count is npos and the last entry is taken whole. "ubuntu:GNOME"
        // first gives "ubuntu", which is only remembered, then "gnome", which is known and
        // returned.
        std::string entry = core::unicode::to_lower_full(trim_white_space(std::string(rest.substr(0, colon))));
        if (entry == "hyprland" || entry == "sway" || entry == "kde" || entry == "gnome") return entry;
        // Empty entries, as in "::xfce", are skipped, so they cannot become the answer.
        if (!entry.empty() && !first) first = entry;
        // Must come before the next line: npos + 1 wraps to 0, nothing would be removed and the
        // loop would never end.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return first;
}

std::optional<std::string> compositor_from_env() {
    return compositor_from_env(env_text("HYPRLAND_INSTANCE_SIGNATURE"), env_text("SWAYSOCK"),
                               env_text("XDG_CURRENT_DESKTOP"));
}

// A clear "x11" or "wayland" in XDG_SESSION_TYPE wins over the display variables. Any other text
// is kept only as a last resort: "tty" with DISPLAY ":0" gives "x11", while "tty" with no display
// gives "tty".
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
    // Tested after Wayland because a Wayland session usually sets DISPLAY too, for X programs
    // running under Xwayland.
    if (display && !trim_white_space(*display).empty()) return "x11";
    return fallback.value_or("unknown");
}

std::string session_type_from_env() {
    return session_type_from_env(env_text("XDG_SESSION_TYPE"), env_text("WAYLAND_DISPLAY"), env_text("DISPLAY"));
}

namespace {

// xkb's names of the keys that have no letter or digit of their own.
std::string xkb_name(Key key) {
    // The ranges are handled first, as in key_name(), but the spellings differ. Letters become
    // lower case, because xkb treats "k" and "K" as different keysyms: 'K' (75) gives 'k' (107).
    auto v = static_cast<int>(key);
    if (v >= 'A' && v <= 'Z') return std::string(1, static_cast<char>(v - 'A' + 'a'));
    if (v >= '0' && v <= '9') return std::string(1, static_cast<char>(v));
    int np = static_cast<int>(Key::Numpad0);
    if (v >= np && v <= np + 9) return "KP_" + std::to_string(v - np);
    int f1 = static_cast<int>(Key::F1);
    if (v >= f1 && v < f1 + 24) return "F" + std::to_string(v - f1 + 1);
    switch (key) {
    case Key::Backquote: return "grave";
    case Key::Backslash: return "backslash";
    case Key::BracketLeft: return "bracketleft";
    case Key::BracketRight: return "bracketright";
    case Key::Pause: return "Pause";
    case Key::Comma: return "comma";
    case Key::Equal: return "equal";
    case Key::Minus: return "minus";
    case Key::Period: return "period";
    // Several xkb names differ from the ones in our text form: Quote is "apostrophe", Enter is
    // "Return", PageDown is "Next" and PageUp is "Prior". Do not fill them in from key_name().
    case Key::Quote: return "apostrophe";
    case Key::Semicolon: return "semicolon";
    case Key::Slash: return "slash";
    case Key::Backspace: return "BackSpace";
    case Key::Enter: return "Return";
    case Key::Space: return "space";
    case Key::Tab: return "Tab";
    case Key::Delete: return "Delete";
    case Key::End: return "End";
    case Key::Home: return "Home";
    case Key::Insert: return "Insert";
    case Key::PageDown: return "Next";
    case Key::PageUp: return "Prior";
    case Key::PrintScreen: return "Print";
    case Key::ScrollLock: return "Scroll_Lock";
    case Key::ArrowDown: return "Down";
    case Key::ArrowLeft: return "Left";
    case Key::ArrowRight: return "Right";
    case Key::ArrowUp: return "Up";
    case Key::NumLock: return "Num_Lock";
    case Key::NumpadAdd: return "KP_Add";
    case Key::NumpadDecimal: return "KP_Decimal";
    case Key::NumpadDivide: return "KP_Divide";
    case Key::NumpadEnter: return "KP_Enter";
    case Key::NumpadEqual: return "KP_Equal";
    case Key::NumpadMultiply: return "KP_Multiply";
    case Key::NumpadSubtract: return "KP_Subtract";
    case Key::Escape: return "Escape";
    case Key::AudioVolumeDown: return "XF86AudioLowerVolume";
    case Key::AudioVolumeUp: return "XF86AudioRaiseVolume";
    case Key::AudioVolumeMute: return "XF86AudioMute";
    case Key::MediaPlayPause: return "XF86AudioPlay";
    case Key::MediaStop: return "XF86AudioStop";
    case Key::MediaTrackNext: return "XF86AudioNext";
    case Key::MediaTrackPrevious: return "XF86AudioPrev";
    // Key::Unset ends here, as does a key added to the enum without a case above; its trigger
    // would then name no main key.
    default: return "";
    }
}

}  // namespace

// The trigger text for the desktop portal, with modifiers in the same order as Shortcut::text()
// but in the portal's spelling, where Super is "LOGO". Ctrl+Shift+K becomes "CTRL+SHIFT+k". This
// text is not meant for parse_accelerator(), which does not know "LOGO".
std::string portal_trigger(const Shortcut& shortcut) {
    std::string out;
    if (shortcut.modifiers & kModCtrl) out += "CTRL+";
    if (shortcut.modifiers & kModAlt) out += "ALT+";
    if (shortcut.modifiers & kModShift) out += "SHIFT+";
    if (shortcut.modifiers & kModSuper) out += "LOGO+";
    return out + xkb_name(shortcut.key);
}

}  // namespace lorvek::platform
