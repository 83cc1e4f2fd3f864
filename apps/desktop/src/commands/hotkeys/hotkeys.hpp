// Hotkey bindings, their action identifiers, and turning bindings into global shortcuts whose presses
// become the "hotkey-action" event. The back end never carries an action out: it checks identifiers,
// stores them and passes them on as given; the web interface decides what a press does.
#pragma once

#include "ipc/app.hpp"
#include "ipc/events.hpp"
#include "app/settings.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/global_shortcuts.hpp"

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

void prepare_hotkey_state(HotkeyState& state);

// Replaces every registration by the bindings' accelerators. Refusals end up in the failures list.
void apply_hotkey_bindings(HotkeyState& state, platform::GlobalShortcuts& shortcuts,
                           const std::vector<HotkeyBinding>& bindings);

// The facility's press handler; a press of a bound combination emits "hotkey-action" to every window.
void on_hotkey_pressed(HotkeyState& state, const ipc::Events& events, const platform::Shortcut& shortcut,
                       platform::ShortcutState pressed);

void emit_hotkey_action(HotkeyState& state, const ipc::Events& events, const std::string& action,
                        std::uint64_t pressed_at_ms);

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t wall_clock_ms();

// The result of get_hotkey_status.
core::json::Value hotkey_status(HotkeyState& state, const platform::GlobalShortcuts& shortcuts,
                                std::string_view session_type);

// The shortcut facility of this run and the session type it was opened for: a state record.
struct HotkeyFacility {
    std::string session_type;
    std::unique_ptr<platform::GlobalShortcuts> shortcuts;
};

// Opens the facility for this session (key grabs only in an X11 session) with the press handler,
// which records presses in `state` and emits them through `events` (both must outlive it). Call it
// on the main thread before any binding is applied; the main loop must then call `dispatch()`
// whenever the shortcuts' `poll_fd()` is readable.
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
