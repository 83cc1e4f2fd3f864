// The desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts): the program asks the
// desktop to bind one shortcut per action, with the player's keys as the preferred trigger; the desktop
// holds the keys and tells the program when one is pressed. Offered by KDE Plasma, GNOME and Hyprland's
// portal.
//
// The portal answers on its own time (a desktop may ask the player first), so nothing here waits for it
// on the caller's thread: its answers and presses are queued, `poll_fd()` becomes readable, and the main
// loop takes them with `take_events()`.
#pragma once

#include "platform/global_shortcuts.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lorvek::platform {

struct PortalShortcut {
    std::string id;                 // the action identifier
    std::string description;        // shown by the desktop
    std::string preferred_trigger;  // in the portal's form: "CTRL+SHIFT+F9"
};

struct PortalBinding {
    std::string id;
    std::string trigger;  // what the desktop says the keys are ("Ctrl+Shift+F9"), maybe empty
};

struct PortalEvent {
    // Ready: the session is open. Unavailable: there is no portal session (`error` says why); nothing
    // more comes.
    enum class Kind { Ready, Unavailable, Activated, Bound, Failed };
    Kind kind;
    std::string id;                       // Activated: the shortcut
    std::vector<PortalBinding> bindings;  // Bound: every shortcut the desktop holds for this program now
    std::string error;                    // Unavailable, Failed: what went wrong
};

class PortalShortcuts {
public:
    virtual ~PortalShortcuts() = default;
    virtual int poll_fd() const = 0;
    virtual std::vector<PortalEvent> take_events() = 0;
    // Asks for these shortcuts, replacing what was asked before (kept until the session is open); the
    // answer arrives as Bound (after a fresh ListShortcuts, so it says what the desktop really holds)
    // or Failed.
    virtual void bind(std::vector<PortalShortcut> shortcuts) = 0;
};

// Starts opening a session with the portal on the session bus; Ready or Unavailable tells how it went
// (no bus, no portal, no GlobalShortcuts interface, the session refused). Never blocks.
std::unique_ptr<PortalShortcuts> open_portal_shortcuts();

// The portal's form of a key combination: "CTRL+SHIFT+F9", "LOGO+a" (xkb key names).
std::string portal_trigger(const Shortcut& shortcut);

}  // namespace lorvek::platform
