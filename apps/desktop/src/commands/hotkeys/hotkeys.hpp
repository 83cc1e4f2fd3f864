// Hotkey bindings, their action identifiers, and turning bindings into global shortcuts whose presses
// become the "hotkey-action" event. The back end never carries an action out: it checks identifiers,
// stores them and passes them on as given; the web interface decides what a press does.
#pragma once

#include "ipc/app.hpp"
#include "ipc/events.hpp"
#include "app/settings.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/action_socket.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/portal_shortcuts.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lorvek::commands::hotkeys {

inline constexpr std::size_t kMaxBindings = 64;
inline constexpr std::size_t kMaxActionIdBytes = 128;
inline constexpr std::size_t kMaxKeyChars = 64;
inline constexpr std::size_t kMaxLabelChars = 64;
inline constexpr std::string_view kActionEvent = "hotkey-action";
inline constexpr std::string_view kLogTarget = "lorvek_lib::commands::hotkeys";

struct HotkeyAction {
    enum class Kind { SaveBuffer, Stop, Marker, SegmentStart, SegmentEnd };
    Kind kind;
    std::optional<std::string> key;  // the marker type key, or the segment end's status key
    friend bool operator==(const HotkeyAction&, const HotkeyAction&) = default;
};

std::expected<HotkeyAction, std::string> parse_action_id(std::string_view id);

// The record and its JSON form belong to the settings store.
using HotkeyBinding = app::HotkeyBinding;

// The checks of set_hotkeys: the list as it is to be stored (accelerators and labels trimmed, blanks
// turned into none), or the text of the first rule broken.
std::expected<std::vector<HotkeyBinding>, std::string> validate_bindings(std::vector<HotkeyBinding> bindings);

struct HotkeyFailure {
    std::string action;
    std::string accelerator;
    std::string error;
    friend bool operator==(const HotkeyFailure&, const HotkeyFailure&) = default;
};

// Three values behind three separate locks, never held together, plus the time of the last action.
struct HotkeyState {
    core::Guarded<std::vector<HotkeyFailure>> failures;
    core::Guarded<std::optional<std::string>> cli;
    core::Guarded<std::unordered_map<std::uint32_t, std::string>> shortcuts;
    std::atomic<std::uint64_t> last_action_at_ms{0};
};

// Keeps `cli` (the command a desktop binds a key to, without the action) for the status; none where
// no action socket listens.
void prepare_hotkey_state(HotkeyState& state, std::optional<std::string> cli = std::nullopt);

// Replaces every registration by the bindings' accelerators. Refusals end up in the failures list.
void apply_hotkey_bindings(HotkeyState& state, platform::GlobalShortcuts& shortcuts,
                           const std::vector<HotkeyBinding>& bindings);

// The facility's press handler; a press of a bound combination emits "hotkey-action" to every window.
void on_hotkey_pressed(HotkeyState& state, const ipc::Events& events, const platform::Shortcut& shortcut,
                       platform::ShortcutState pressed);

void emit_hotkey_action(HotkeyState& state, const ipc::Events& events, const std::string& action,
                        std::uint64_t pressed_at_ms);

// An action sent by the desktop's binding (the action socket): checked as a binding's action is,
// then emitted exactly as a press of a bound key.
std::expected<void, std::string> on_action_request(HotkeyState& state, const ipc::Events& events,
                                                   const std::string& action);

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t wall_clock_ms();

// The result of get_hotkey_status; `socket_path` is the action socket's while one listens.
core::json::Value hotkey_status(HotkeyState& state, const platform::GlobalShortcuts& shortcuts,
                                std::string_view session_type,
                                const std::optional<std::string>& socket_path = std::nullopt);

// `program --action`, the program quoted for a shell where it needs it: what a desktop's key
// binding runs, followed by the action.
std::string action_command(const std::string& program);

// The shortcut facility of this run and the session type it was opened for, with the action socket
// the desktop's own bindings reach (none when it could not listen): a state record.
struct HotkeyFacility {
    std::string session_type;
    std::unique_ptr<platform::GlobalShortcuts> shortcuts;
    std::unique_ptr<platform::ActionSocket> actions;
    // On Wayland, the desktop's GlobalShortcuts portal where it offers one (main thread only).
    std::unique_ptr<platform::PortalShortcuts> portal;
    bool portal_ready = false;  // the session is open: the desktop holds the keys through it
    bool portal_unavailable = false;
    std::vector<HotkeyBinding> portal_asked;  // the bindings last handed to the portal
};

// The bindings the desktop did not take, or took with other keys, by the portal's answer: the
// failures the status reports for the portal.
std::vector<HotkeyFailure> portal_failures(const std::vector<HotkeyBinding>& asked,
                                           const std::vector<platform::PortalBinding>& bound);

// Hands the bindings with keys to the portal (the first binding of a combination wins, as for grabs).
void bind_through_portal(HotkeyFacility& facility, const std::vector<HotkeyBinding>& bindings);

// The portal's answers and presses, on the main thread: a press is an action as a key press is; an
// answer replaces the failures list.
void on_portal_events(HotkeyState& state, const ipc::Events& events, HotkeyFacility& facility);

// Opens the facility for this session (key grabs only in an X11 session; in any session the action
// socket, whose path `action_socket_path()` gives) with the press handler, which records presses in
// `state` and emits them through `events` (both must outlive it). Call it on the main thread before
// any binding is applied; the main loop must then call `dispatch()` whenever the shortcuts' or the
// action socket's `poll_fd()` is readable.
std::shared_ptr<HotkeyFacility> make_hotkey_facility(HotkeyState& state, const ipc::Events& events);

void prepare_hotkey_state(ipc::App& app);
// The start-up step: prepare the state, then register the bindings of the loaded settings.
void setup_hotkeys(ipc::App& app);
// Registers the bindings through the installed facility (nothing is grabbed without one).
void apply_hotkey_bindings(ipc::App& app, const std::vector<HotkeyBinding>& bindings);

core::json::Value get_hotkey_status(ipc::App& app);

// Checks the list, stores it in the settings (and settings.json), then registers it. A failed save
// keeps the new list in memory but leaves the keys as they were.
std::expected<app::AppSettings, std::string> set_hotkeys(ipc::App& app, std::vector<HotkeyBinding> bindings);

}  // namespace lorvek::commands::hotkeys
