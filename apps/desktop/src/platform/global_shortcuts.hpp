// System-wide keyboard shortcuts: the accelerator text form, and a facility that grabs key
// combinations for the whole desktop and reports their presses on the caller's thread.
//
// The facility never runs a thread of its own. The owner of the main loop watches `poll_fd()` for
// readability and calls `dispatch()` whenever it is readable; every press and release is reported from
// inside `dispatch()`, so handlers run on the main loop's thread.
#pragma once

#include <optional>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lorvek::platform {

// Modifier bits of a shortcut.
enum ShortcutModifier : std::uint8_t {
    kModShift = 1,
    kModCtrl = 2,
    kModAlt = 4,
    kModSuper = 8,
};

// The main keys an accelerator can name. The numbering is part of the shortcut identifier, so new keys
// are only ever appended.
enum class Key : std::uint16_t {
    Unset = 0,
    // 'A'..'Z' and '0'..'9' are stored as their ASCII codes.
    Numpad0 = 0x100,  // .. Numpad9 = 0x109
    F1 = 0x110,       // .. F24 = 0x127
    Backquote = 0x140,
    Backslash,
    BracketLeft,
    BracketRight,
    Pause,
    Comma,
    Equal,
    Minus,
    Period,
    Quote,
    Semicolon,
    Slash,
    Backspace,
    Enter,
    Space,
    Tab,
    Delete,
    End,
    Home,
    Insert,
    PageDown,
    PageUp,
    PrintScreen,
    ScrollLock,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
    ArrowUp,
    NumLock,
    NumpadAdd,
    NumpadDecimal,
    NumpadDivide,
    NumpadEnter,
    NumpadEqual,
    NumpadMultiply,
    NumpadSubtract,
    Escape,
    AudioVolumeDown,
    AudioVolumeUp,
    AudioVolumeMute,
    MediaPlayPause,
    MediaStop,
    MediaTrackNext,
    MediaTrackPrevious,
};

struct Shortcut {
    std::uint8_t modifiers = 0;  // ShortcutModifier bits
    Key key = Key::Unset;

    // Equal combinations give equal identifiers and different ones different identifiers.
    std::uint32_t id() const { return (std::uint32_t{modifiers} << 16) | static_cast<std::uint16_t>(key); }
    // The canonical text, modifiers in the order Ctrl, Alt, Shift, Super: "Ctrl+Shift+F5".
    std::string text() const;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The canonical name of a main key ("A", "Numpad3", "PageDown"), or "" for Key::Unset.
std::string key_name(Key key);

// Parses "Ctrl+Alt+K": modifiers first, then exactly one main key, joined by "+". Tokens may carry
// blanks around them and are matched without regard to case. The error texts are shown to the player.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;

    // The one handler for every press and release; replaces the previous one.
    virtual void set_handler(ShortcutHandler handler) = 0;
    // Grabs the combination system-wide. Fails when the system refuses it, for instance because
    // another program already holds it.
    virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
    // Releases every combination registered through this object.
    virtual std::expected<void, std::string> unregister_all() = 0;
    // True when this implementation really grabs keys (false where the session does not allow it).
    virtual bool grabs_keys() const = 0;
    // A descriptor that becomes readable when `dispatch()` has work; -1 when there is never any.
    virtual int poll_fd() const = 0;
    // Handles everything that is waiting, calling the handler once per press or release. Never blocks.
    virtual void dispatch() = 0;
};

// The facility for this session: X11 key grabs when `session_type` is "x11" and the display opens;
// otherwise one that grabs nothing and refuses every registration with a text saying why.
std::unique_ptr<GlobalShortcuts> open_global_shortcuts(std::string_view session_type);

// A facility that grabs nothing and refuses every registration with `reason`.
std::unique_ptr<GlobalShortcuts> unavailable_global_shortcuts(std::string reason);

// A facility for keys the desktop itself binds (to `lorvek_desktop --action NAME`): it grabs nothing
// and accepts every registration, since the presses arrive by the action socket instead.
std::unique_ptr<GlobalShortcuts> desktop_bound_shortcuts();

// The desktop the program runs on, from HYPRLAND_INSTANCE_SIGNATURE, SWAYSOCK and XDG_CURRENT_DESKTOP
// (absent when unset): "hyprland" or "sway" when their variable is not blank; else the first entry of
// XDG_CURRENT_DESKTOP's list that names a known desktop ("hyprland", "sway", "kde", "gnome"), else its
// first entry lower-cased; none when nothing tells.
std::optional<std::string> compositor_from_env(const std::optional<std::string>& hyprland_signature,
                                               const std::optional<std::string>& swaysock,
                                               const std::optional<std::string>& current_desktop);
std::optional<std::string> compositor_from_env();

// The desktop session type, decided here once for every caller (hotkeys, capture sources): from the
// values of XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY (absent when unset): XDG_SESSION_TYPE,
// trimmed and lower-cased, when it says "x11" or "wayland"; else "wayland" when WAYLAND_DISPLAY is
// not blank, else "x11" when DISPLAY is not blank; else XDG_SESSION_TYPE when not blank, or "unknown".
std::string session_type_from_env(const std::optional<std::string>& xdg_session_type,
                                  const std::optional<std::string>& wayland_display,
                                  const std::optional<std::string>& display);
// The same, read from this process's environment (a value that is not valid text counts as unset).
std::string session_type_from_env();

}  // namespace lorvek::platform
