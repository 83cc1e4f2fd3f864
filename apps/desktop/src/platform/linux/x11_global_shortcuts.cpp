// Global shortcuts on X11: passive key grabs on the root window over a connection of our own.
//
// A grab in X matches the modifier state exactly, so every combination is grabbed four times, with and
// without Caps Lock and Num Lock, or the key would stop working whenever one of the locks is on.
// Another client's grab on the same combination makes the server answer BadAccess, which arrives
// asynchronously through Xlib's process-wide error handler; the program's one trap (x11_errors) turns
// it into this registration's failure instead of letting Xlib end the process.
#include "platform/global_shortcuts.hpp"

#include "core/errno_text.hpp"
#include "platform/linux/x11_errors.hpp"
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace lorvek::platform {
namespace {

// Maps a key to its unshifted X keysym. The arithmetic relies on letters and digits having their
// ASCII values in Key, and on Numpad0 to Numpad9 and F1 to F24 being consecutive: 'C' is 'A' + 2
// and so gives XK_a + 2, which is XK_c. A key without a mapping gives NoSymbol, which
// register_shortcut turns into an error.
KeySym keysym_for(Key key) {
    auto v = static_cast<int>(key);
    if (v >= 'A' && v <= 'Z') return XK_a + (v - 'A');
    if (v >= '0' && v <= '9') return XK_0 + (v - '0');
    int np = static_cast<int>(Key::Numpad0);
    if (v >= np && v <= np + 9) return XK_KP_0 + (v - np);
    int f1 = static_cast<int>(Key::F1);
    if (v >= f1 && v < f1 + 24) return XK_F1 + (v - f1);
    switch (key) {
    case Key::Backquote: return XK_grave;
    case Key::Backslash: return XK_backslash;
    case Key::BracketLeft: return XK_bracketleft;
    case Key::BracketRight: return XK_bracketright;
    case Key::Pause: return XK_Pause;
    case Key::Comma: return XK_comma;
    case Key::Equal: return XK_equal;
    case Key::Minus: return XK_minus;
    case Key::Period: return XK_period;
    case Key::Quote: return XK_apostrophe;
    case Key::Semicolon: return XK_semicolon;
    case Key::Slash: return XK_slash;
    case Key::Backspace: return XK_BackSpace;
    case Key::Enter: return XK_Return;
    case Key::Space: return XK_space;
    case Key::Tab: return XK_Tab;
    case Key::Delete: return XK_Delete;
    case Key::End: return XK_End;
    case Key::Home: return XK_Home;
    case Key::Insert: return XK_Insert;
    case Key::PageDown: return XK_Next;
    case Key::PageUp: return XK_Prior;
    case Key::PrintScreen: return XK_Print;
    case Key::ScrollLock: return XK_Scroll_Lock;
    case Key::ArrowDown: return XK_Down;
    case Key::ArrowLeft: return XK_Left;
    case Key::ArrowRight: return XK_Right;
    case Key::ArrowUp: return XK_Up;
    case Key::NumLock: return XK_Num_Lock;
    case Key::NumpadAdd: return XK_KP_Add;
    case Key::NumpadDecimal: return XK_KP_Decimal;
    case Key::NumpadDivide: return XK_KP_Divide;
    case Key::NumpadEnter: return XK_KP_Enter;
    case Key::NumpadEqual: return XK_KP_Equal;
    case Key::NumpadMultiply: return XK_KP_Multiply;
    case Key::NumpadSubtract: return XK_KP_Subtract;
    case Key::Escape: return XK_Escape;
    case Key::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case Key::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case Key::AudioVolumeMute: return XF86XK_AudioMute;
    case Key::MediaPlayPause: return XF86XK_AudioPlay;
    case Key::MediaStop: return XF86XK_AudioStop;
    case Key::MediaTrackNext: return XF86XK_AudioNext;
    case Key::MediaTrackPrevious: return XF86XK_AudioPrev;
    default: return NoSymbol;
    }
}

class X11Shortcuts final : public GlobalShortcuts {
public:
    // Takes ownership of the display and both descriptors; the destructor closes them.
    X11Shortcuts(Display* display, int epoll_fd, int wake_fd)
        : display_(display), root_(DefaultRootWindow(display)), epoll_fd_(epoll_fd), wake_fd_(wake_fd) {
        read_modifier_mapping();
    }

    // The grabs are released first because that needs the connection still open.
    ~X11Shortcuts() override {
        (void)unregister_all();
        XCloseDisplay(display_);
        close(epoll_fd_);
        close(wake_fd_);
    }

    void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

    bool grabs_keys() const override { return true; }

    // The epoll descriptor becomes readable when either the X socket or the wake descriptor does,
    // so the main loop has one descriptor to watch and calls dispatch() when it fires.
    int poll_fd() const override { return epoll_fd_; }

    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
        KeySym sym = keysym_for(shortcut.key);
        // Keycode 0 is never a real key; XKeysymToKeycode also returns it when no key carries the
        // keysym.
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (code == 0) return std::unexpected(fmt::format("{} is not a key on this keyboard", shortcut.text()));
        unsigned mods = x_modifiers(shortcut.modifiers);
        // dispatch() tells grabs apart by keycode and modifiers alone, so two shortcuts that come
        // down to the same pair cannot coexist. Registering an equal shortcut again succeeds
        // without a second grab.
        for (const auto& grab : grabs_) {
            if (grab.code != code || grab.mods != mods) continue;
            if (grab.shortcut == shortcut) return {};
            return std::unexpected(
                fmt::format("{} is the same key as {}, which is already registered", shortcut.text(),
                            grab.shortcut.text()));
        }

        int error = 0;
        {
            x11::ErrorTrap trap(display_);
            // The requests are only queued here; first_error() then syncs, so a refusal of any of
            // them is known before the trap ends.
            for (unsigned locks : lock_variants())
                XGrabKey(display_, code, mods | locks, root_, False, GrabModeAsync, GrabModeAsync);
            error = first_error(trap);
        }
        if (error != 0) {
            // The server may have granted some lock variants and refused others, so all of them
            // are released and a failed registration leaves nothing grabbed.
            ungrab(code, mods);
            wake_if_queued();
            if (error == BadAccess)
                return std::unexpected(fmt::format("{} is already taken by another program", shortcut.text()));
            return std::unexpected(
                fmt::format("the X server refused {}: {}", shortcut.text(), error_text(error)));
        }
        grabs_.push_back({code, mods, shortcut});
        wake_if_queued();
        return {};
    }

    std::expected<void, std::string> unregister_all() override {
        int error = 0;
        {
            x11::ErrorTrap trap(display_);
            for (const auto& grab : grabs_)
                for (unsigned locks : lock_variants()) XUngrabKey(display_, grab.code, grab.mods | locks, root_);
            error = first_error(trap);
        }
        // The list is emptied even when the server reported an error, so later registrations start
        // from an empty table.
        grabs_.clear();
        wake_if_queued();
        if (error != 0) return std::unexpected(fmt::format("the X server refused to release a key: {}", error_text(error)));
        return {};
    }

    void dispatch() override {
        std::uint64_t count = 0;
        // The descriptor is non-blocking: one read resets its counter to 0 and the next one fails,
        // which ends the loop. Left undrained, it would keep poll_fd() readable and the main loop
        // spinning.
        while (read(wake_fd_, &count, sizeof count) > 0) {
        }
        // Runs until Xlib's own queue is empty too, since events already queued there no longer
        // make the socket readable.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                // Xlib's cached key table has to be refreshed first, because
                // read_modifier_mapping() looks up keysyms through it.
                XRefreshKeyboardMapping(&event.xmapping);
                read_modifier_mapping();
                continue;
            }
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            // Drops the lock and pointer button bits, so that all lock variants match one Grab.
            // With Alt on Mod1, Super on Mod4 and Num Lock on Mod2, Ctrl+Alt arrives as 4 + 8 + 16
            // = 28 while Num Lock is on; masked with 77 it becomes 12, the value stored in the
            // grab.
            unsigned mods = event.xkey.state & relevant_mask();
            auto found = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) {
                return g.code == event.xkey.keycode && g.mods == mods;
            });
            if (found == grabs_.end() || !handler_) continue;
            Shortcut shortcut = found->shortcut;  // the handler may change the grabs
            handler_(shortcut, event.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
        }
    }

private:
    // One entry stands for all lock variants of a combination; mods holds the X modifier bits
    // without any lock bit.
    struct Grab {
        KeyCode code;
        unsigned mods;
        Shortcut shortcut;
    };

    // Finds which modifier bits carry Alt, Super and Num Lock, as this depends on the keyboard
    // setup. Alt and Super fall back to Mod1 and Mod4 when the mapping cannot be read or does not
    // name them; for Num Lock 0 means that no modifier carries it.
    void read_modifier_mapping() {
        alt_mask_ = Mod1Mask;
        super_mask_ = Mod4Mask;
        numlock_mask_ = 0;
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map == nullptr) return;
        bool alt_found = false, super_found = false;
        for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                // The map is a flat table with max_keypermod slots per modifier: with 4 slots, the
                // second key of Mod1 (index 3) is at 3 * 4 + 1 = 13. Unused slots hold 0.
                KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
                if (code == 0) continue;
                KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
                // X modifier masks are 1 shifted by the map index, so Mod1 at index 3 gives 8,
                // which is Mod1Mask.
                unsigned mask = 1u << mod;
                // The lowest modifier that carries Alt wins, and likewise for Super, so a second
                // binding higher up does not replace it.
                if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt_found) {
                    alt_mask_ = mask;
                    alt_found = true;
                } else if ((sym == XK_Super_L || sym == XK_Super_R) && !super_found) {
                    super_mask_ = mask;
                    super_found = true;
                } else if (sym == XK_Num_Lock) {
                    numlock_mask_ = mask;
                }
            }
        }
        XFreeModifiermap(map);
    }

    // Translates the program's modifier bits to X ones, using the Alt and Super bits found in the
    // current mapping.
    unsigned x_modifiers(std::uint8_t mods) const {
        unsigned out = 0;
        if (mods & kModShift) out |= ShiftMask;
        if (mods & kModCtrl) out |= ControlMask;
        if (mods & kModAlt) out |= alt_mask_;
        if (mods & kModSuper) out |= super_mask_;
        return out;
    }

    unsigned relevant_mask() const { return ShiftMask | ControlMask | alt_mask_ | super_mask_; }

    // With Num Lock on Mod2 this gives 0, 2, 16 and 18. Without a Num Lock modifier its bit would
    // be 0 and only repeat the first two, so two variants are enough.
    std::vector<unsigned> lock_variants() const {
        if (numlock_mask_ == 0) return {0u, static_cast<unsigned>(LockMask)};
        return {0u, static_cast<unsigned>(LockMask), numlock_mask_, LockMask | numlock_mask_};
    }

    // Waits until the server has answered every request sent so far; gives the first error code, or 0.
    static int first_error(x11::ErrorTrap& trap) {
        (void)trap.take();
        // Must follow take(), which is what copies the code out of the trap.
        return trap.first_code();
    }

    // Has a trap of its own and ignores what it collects, so the caller still reports the error of
    // the failed grab. Releasing a variant that was never granted has no effect.
    void ungrab(KeyCode code, unsigned mods) {
        x11::ErrorTrap trap(display_);
        for (unsigned locks : lock_variants()) XUngrabKey(display_, code, mods | locks, root_);
    }

    std::string error_text(int code) {
        std::array<char, 256> buf{};
        XGetErrorText(display_, code, buf.data(), static_cast<int>(buf.size()));
        return buf.data();
    }

    // Syncing with the server can pull key events into Xlib's queue without leaving the socket
    // readable; the wake descriptor keeps the main loop from sleeping on them.
    void wake_if_queued() {
        if (XQLength(display_) == 0) return;
        // An eventfd takes 8-byte values and adds them up, so several wakes before the next
        // dispatch() are cleared by a single read.
        std::uint64_t one = 1;
        (void)write(wake_fd_, &one, sizeof one);
    }

    Display* display_;
    Window root_;
    int epoll_fd_;
    int wake_fd_;
    unsigned alt_mask_ = Mod1Mask;
    unsigned super_mask_ = Mod4Mask;
    unsigned numlock_mask_ = 0;
    std::vector<Grab> grabs_;
    // May be empty; dispatch() then consumes key events without reporting them.
    ShortcutHandler handler_;
};

// Returns nullptr with the reason in why on failure, after closing whatever was opened. On success
// the returned object owns the connection and both descriptors.
std::unique_ptr<GlobalShortcuts> open_x11(std::string& why) {
    const char* name = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        why = fmt::format("cannot open the X display \"{}\"", name != nullptr ? name : "");
        return nullptr;
    }
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    // EFD_NONBLOCK is required by the drain loop in dispatch(), which would otherwise block once
    // the counter is 0.
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = epoll_fd >= 0 && wake_fd >= 0;
    if (ok) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = ConnectionNumber(display);
        ok = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, ConnectionNumber(display), &ev) == 0;
        ev.data.fd = wake_fd;
        // The second call is skipped if the first one failed, so errno still belongs to the
        // failure being reported.
        ok = ok && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) == 0;
    }
    if (!ok) {
        // The message is built before the cleanup, since close() and XCloseDisplay() may overwrite
        // errno.
        why = fmt::format("cannot watch the X display: {}", core::errno_text(errno));
        if (epoll_fd >= 0) close(epoll_fd);
        if (wake_fd >= 0) close(wake_fd);
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11Shortcuts>(display, epoll_fd, wake_fd);
}

}  // namespace

// Only the exact session type "x11" tries to open a display. Any other session type, or a failed
// open, gives the unavailable implementation with a text that says why.
std::unique_ptr<GlobalShortcuts> open_global_shortcuts(std::string_view session_type) {
    if (session_type != "x11")
        return unavailable_global_shortcuts(fmt::format(
            "global hotkeys need an X11 session; in this {} session Lorvek cannot see keys pressed in "
            "other programs",
            session_type));
    std::string why;
    if (auto x11 = open_x11(why)) return x11;
    return unavailable_global_shortcuts("global hotkeys are not available: " + why);
}

}  // namespace lorvek::platform
