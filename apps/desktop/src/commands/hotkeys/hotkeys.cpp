/*
 * Puts the player's key bindings into effect and turns presses into action events for the
 * interface. Presses arrive by three routes, a key grab, the action socket and the desktop portal,
 * and all end in emit_hotkey_action. New bindings are validated, stored, then applied to the grabs
 * and the portal. HotkeyState holds the map from shortcut id to action and the failure list, which
 * is replaced whole by each apply and again by the portal's answer. The HotkeyFacility must exist
 * before prepare_hotkey_state or setup_hotkeys runs, since both use it.
 */
#include "commands/hotkeys/hotkeys.hpp"

#include "app/clock.hpp"
#include "app/tools.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <set>

namespace lorvek::commands::hotkeys {

namespace json = core::json;

namespace {

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The allowed characters are all ASCII, so the byte length checked here is also the character
// count.
bool is_valid_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyChars) return false;
    for (char c : key)
        if (!is_key_char(c)) return false;
    return true;
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9: C3 is counted, A9 is not, so the result is 1.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A trimmed optional text; blank becomes none.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = core::unicode::trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

// Exact ids are tried first, then the two prefixes that carry a key. "lorvek.marker.big_hit" gives
// Marker with "big_hit", while "lorvek.marker.Big" is refused for its capital letter.
std::expected<HotkeyAction, std::string> parse_action_id(std::string_view id) {
    using Kind = HotkeyAction::Kind;
    if (id.empty()) return std::unexpected(std::string("an action id is required"));
    if (id.size() > kMaxActionIdBytes)
        return std::unexpected(fmt::format("an action id is at most {} characters", kMaxActionIdBytes));
    if (!id.starts_with("lorvek.")) return std::unexpected(fmt::format("unknown action '{}'", id));
    if (id == "lorvek.stop") return HotkeyAction{Kind::Stop, std::nullopt};
    if (id == "lorvek.save-buffer") return HotkeyAction{Kind::SaveBuffer, std::nullopt};
    if (id == "lorvek.segment.start") return HotkeyAction{Kind::SegmentStart, std::nullopt};
    if (id == "lorvek.segment.end") return HotkeyAction{Kind::SegmentEnd, std::nullopt};
    constexpr std::string_view marker = "lorvek.marker.";
    if (id.starts_with(marker)) {
        auto key = id.substr(marker.size());
        if (!is_valid_key(key)) return std::unexpected(fmt::format("'{}' is not a marker type key", key));
        return HotkeyAction{Kind::Marker, std::string(key)};
    }
    // The final dot separates this form from the plain "lorvek.segment.end" above. With nothing
    // after the dot the key is empty and the id is refused.
    constexpr std::string_view segment_end = "lorvek.segment.end.";
    if (id.starts_with(segment_end)) {
        auto key = id.substr(segment_end.size());
        if (!is_valid_key(key)) return std::unexpected(fmt::format("'{}' is not a status key", key));
        return HotkeyAction{Kind::SegmentEnd, std::string(key)};
    }
    return std::unexpected(fmt::format("unknown action '{}'", id));
}

// Checks the list and tidies it in place; the first fault rejects all of it. Two actions sharing
// one key combination pass here, and the first of them wins when the bindings are applied.
std::expected<std::vector<HotkeyBinding>, std::string> validate_bindings(std::vector<HotkeyBinding> bindings) {
    if (bindings.size() > kMaxBindings) return std::unexpected(fmt::format("at most {} hotkeys", kMaxBindings));
    std::set<std::string, std::less<>> seen;
    for (auto& binding : bindings) {
        if (auto parsed = parse_action_id(binding.action); !parsed) return std::unexpected(parsed.error());
        if (!seen.insert(binding.action).second)
            return std::unexpected(fmt::format("{} is listed twice", binding.action));
        // Trimming comes before parsing, so a blank accelerator means an action without a key, not
        // an error.
        binding.accelerator = trimmed(binding.accelerator);
        if (binding.accelerator) {
            auto shortcut = platform::parse_accelerator(*binding.accelerator);
            if (!shortcut)
                return std::unexpected(fmt::format("'{}' is not a key: {}", *binding.accelerator, shortcut.error()));
        }
        binding.label = trimmed(binding.label);
        if (binding.label && scalar_count(*binding.label) > kMaxLabelChars)
            return std::unexpected(fmt::format("a key label is at most {} characters", kMaxLabelChars));
    }
    return bindings;
}

void prepare_hotkey_state(HotkeyState& state, std::optional<std::string> cli) {
    (void)state.cli.with([&](std::optional<std::string>& current) { current = std::move(cli); });
}

// Failed grabs do not stop the rest: each one is recorded with its reason for the status. A
// binding without an accelerator, or with one that does not parse, is skipped silently.
void apply_hotkey_bindings(HotkeyState& state, platform::GlobalShortcuts& shortcuts,
                           const std::vector<HotkeyBinding>& bindings) {
    // The old grabs go first, so that a combination kept from the previous list can be registered
    // again. A failure here is logged and the new bindings are still tried.
    if (auto released = shortcuts.unregister_all(); !released)
        core::log::target(kLogTarget)->warn("hotkeys: could not release the previous grabs: {}", released.error());

    std::unordered_map<std::uint32_t, std::string> map;
    std::vector<HotkeyFailure> failures;
    // Holds shortcut ids, not text, so two spellings of one combination count as the same. An id
    // stays taken even if its registration fails, so a later binding does not retry it.
    std::set<std::uint32_t> taken;
    for (const auto& binding : bindings) {
        if (!binding.accelerator) continue;
        auto shortcut = platform::parse_accelerator(*binding.accelerator);
        if (!shortcut) continue;
        // The first binding with a combination wins; later ones are skipped without a record.
        if (!taken.insert(shortcut->id()).second) continue;
        if (auto registered = shortcuts.register_shortcut(*shortcut); registered)
            map.emplace(shortcut->id(), binding.action);
        else
            failures.push_back({binding.action, *binding.accelerator, registered.error()});
    }
    (void)state.shortcuts.with([&](auto& current) { current = std::move(map); });
    (void)state.failures.with([&](auto& current) { current = std::move(failures); });
}

// A clock set before 1970 would give a negative count, which the unsigned result could not hold;
// it becomes 0.
std::uint64_t wall_clock_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void on_hotkey_pressed(HotkeyState& state, const ipc::Events& events, const platform::Shortcut& shortcut,
                       platform::ShortcutState pressed) {
    if (pressed != platform::ShortcutState::Pressed) return;
    // Read before the lookup, so that waiting for the map does not shift the time of the press.
    std::uint64_t pressed_at_ms = wall_clock_ms();
    auto action = state.shortcuts.with([&](auto& map) -> std::optional<std::string> {
        auto it = map.find(shortcut.id());
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
    // Two layers are tested: the outer one is empty when with() could not run the lookup, the
    // inner one when no action belongs to this shortcut.
    if (!action || !*action) return;
    emit_hotkey_action(state, events, **action, pressed_at_ms);
}

void emit_hotkey_action(HotkeyState& state, const ipc::Events& events, const std::string& action,
                        std::uint64_t pressed_at_ms) {
    // Stores the time of sending, which can be later than the press time in the payload.
    // hotkey_status reads 0 here as no action yet.
    state.last_action_at_ms.store(wall_clock_ms());
    json::Value payload = json::Value::object();
    payload["action"] = action;
    payload["pressed_at_ms"] = pressed_at_ms;
    events.emit(kActionEvent, payload);
}

// Socket and portal ids come from outside the process, so they are parsed before anything is
// emitted. The parsed form is dropped and the original id is sent on; the error text goes back to
// the caller.
std::expected<void, std::string> on_action_request(HotkeyState& state, const ipc::Events& events,
                                                   const std::string& action) {
    if (auto parsed = parse_action_id(action); !parsed) return std::unexpected(parsed.error());
    emit_hotkey_action(state, events, action, wall_clock_ms());
    return {};
}

// Builds a shell command to which the action id is still to be added. A path with other characters
// is put in single quotes, and a quote inside it closes, escapes and reopens them: /opt/it's
// becomes '/opt/it'\''s' --action. An empty program also takes the quoted form.
std::string action_command(const std::string& program) {
    bool plain = !program.empty() && std::all_of(program.begin(), program.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
    });
    if (plain) return program + " --action";
    std::string quoted = "'";
    for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "' --action";
}

// Values that are not known are written as null, so these keys are present in every answer. If the
// failure list cannot be read, failed is an empty array.
json::Value hotkey_status(HotkeyState& state, const platform::GlobalShortcuts& shortcuts,
                          std::string_view session_type, const std::optional<std::string>& socket_path) {
    json::Value out = json::Value::object();
    out["session_type"] = std::string(session_type);
    auto compositor = platform::compositor_from_env();
    out["compositor"] = compositor ? json::Value(*compositor) : json::Value(nullptr);
    out["grabs_keys"] = shortcuts.grabs_keys();
    out["socket_path"] = socket_path ? json::Value(*socket_path) : json::Value(nullptr);
    std::uint64_t last = state.last_action_at_ms.load();
    out["last_action_at_ms"] = last == 0 ? json::Value(nullptr) : json::Value(last);
    auto cli = state.cli.snapshot();
    out["cli"] = (cli && *cli) ? json::Value(**cli) : json::Value(nullptr);
    json::Value failed = json::Value::array();
    if (auto list = state.failures.snapshot()) {
        for (const auto& f : *list) {
            json::Value entry = json::Value::object();
            entry["action"] = f.action;
            entry["accelerator"] = f.accelerator;
            entry["error"] = f.error;
            failed.push_back(std::move(entry));
        }
    }
    out["failed"] = std::move(failed);
    return out;
}

// Opens the socket first, because the choice of shortcut backend depends on whether it is
// listening. The callbacks hold state and events by reference, so both must outlive the facility.
std::shared_ptr<HotkeyFacility> make_hotkey_facility(HotkeyState& state, const ipc::Events& events) {
    auto facility = std::make_shared<HotkeyFacility>();
    facility->session_type = platform::session_type_from_env();
    auto log = core::log::target(kLogTarget);
    std::string socket_error;
    auto path = platform::action_socket_path();
    if (path) {
        auto listening = platform::listen_for_actions(*path, [&state, &events](const std::string& action) {
            return on_action_request(state, events, action);
        });
        if (listening) {
            facility->actions = std::move(*listening);
            log->info("hotkeys: desktop bindings reach Lorvek through {}", *path);
        } else {
            socket_error = listening.error();
        }
    } else {
        socket_error = path.error();
    }
    if (!socket_error.empty()) log->warn("hotkeys: no action socket: {}", socket_error);

    // X11 sessions go to open_global_shortcuts. So does any session without a socket, since a
    // command bound in the desktop would then have no way to reach this process. A Wayland session
    // with a socket gets the desktop-bound kind, and the portal beside it.
    if (facility->session_type == "x11" || facility->actions == nullptr)
        facility->shortcuts = platform::open_global_shortcuts(facility->session_type);
    else
        facility->shortcuts = platform::desktop_bound_shortcuts();  // the desktop binds the keys
    if (facility->session_type == "wayland") facility->portal = platform::open_portal_shortcuts();
    if (facility->shortcuts->grabs_keys())
        log->info("hotkeys: global shortcuts through X11 key grabs");
    else if (auto refused = facility->shortcuts->register_shortcut({}); !refused)  // it answers with its reason
        log->warn("hotkeys: {}", refused.error());
    else
        log->info("hotkeys: the desktop binds the keys to `lorvek_desktop --action NAME`");
    facility->shortcuts->set_handler([&state, &events](const platform::Shortcut& shortcut, platform::ShortcutState pressed) {
        on_hotkey_pressed(state, events, shortcut, pressed);
    });
    return facility;
}

void prepare_hotkey_state(ipc::App& app) {
    std::optional<std::string> cli;
    // The command is offered just when the socket is listening, because it needs something to
    // answer it. Otherwise cli stays empty and the status shows null.
    if (app.state<HotkeyFacility>().actions != nullptr) {
        // What the desktop runs: the AppImage file itself, else the program beside its folder.
        if (auto image = app::appimage_file()) cli = action_command(image->string());
        else if (auto dir = app::tools::exe_dir()) cli = action_command((*dir / "lorvek_desktop").string());
    }
    prepare_hotkey_state(app.state<HotkeyState>(), std::move(cli));
}

// Stored bindings are applied without passing through validate_bindings, so this relies on the
// apply step skipping accelerators that do not parse.
void setup_hotkeys(ipc::App& app) {
    prepare_hotkey_state(app);
    apply_hotkey_bindings(app, app::settings_snapshot(app.state<app::SettingsState>()).hotkeys);
}

// The grabs run first and set the failure list at once. The portal answers later through
// on_portal_events, and its result then replaces that list.
void apply_hotkey_bindings(ipc::App& app, const std::vector<HotkeyBinding>& bindings) {
    auto& facility = app.state<HotkeyFacility>();
    apply_hotkey_bindings(app.state<HotkeyState>(), *facility.shortcuts, bindings);
    bind_through_portal(facility, bindings);
}

// Compares what was asked with what the desktop bound, by action id, and reports each binding that
// is absent or sits on other keys.
std::vector<HotkeyFailure> portal_failures(const std::vector<HotkeyBinding>& asked,
                                           const std::vector<platform::PortalBinding>& bound) {
    std::vector<HotkeyFailure> out;
    // Drops spaces and lowers ASCII letters, so "Ctrl + F9" and "ctrl+f9" compare equal.
    auto squeezed = [](std::string_view text) {
        std::string t;
        for (char c : text)
            if (c != ' ') t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return t;
    };
    for (const auto& b : asked) {
        if (!b.accelerator) continue;
        auto it = std::find_if(bound.begin(), bound.end(), [&](const auto& p) { return p.id == b.action; });
        if (it == bound.end()) {
            out.push_back({b.action, *b.accelerator, "the desktop did not take this shortcut"});
            continue;
        }
        if (it->trigger.empty()) continue;  // taken; the desktop does not say with which keys
        auto ours = platform::parse_accelerator(*b.accelerator);
        auto theirs = platform::parse_accelerator(it->trigger);
        // Shortcut ids decide when both sides parse to the same one. The desktop may word its
        // trigger in a way our parser does not take, so the text is also compared with our own
        // spelling and with the portal's.
        bool same = (ours && theirs && ours->id() == theirs->id()) ||
                    (ours && (squeezed(it->trigger) == squeezed(ours->text()) ||
                              squeezed(it->trigger) == squeezed(platform::portal_trigger(*ours))));
        if (!same) out.push_back({b.action, *b.accelerator, fmt::format("the desktop bound it to {} instead", it->trigger)});
    }
    return out;
}

// Applies the same first-wins rule as the grabs. The portal is called even with an empty list, so
// removing the last key reaches it too.
void bind_through_portal(HotkeyFacility& facility, const std::vector<HotkeyBinding>& bindings) {
    if (!facility.portal || facility.portal_unavailable) return;
    std::vector<HotkeyBinding> asked;
    std::vector<platform::PortalShortcut> shortcuts;
    std::set<std::uint32_t> taken;
    for (const auto& b : bindings) {
        if (!b.accelerator) continue;
        auto shortcut = platform::parse_accelerator(*b.accelerator);
        if (!shortcut || !taken.insert(shortcut->id()).second) continue;
        asked.push_back(b);
        shortcuts.push_back({b.action, b.label.value_or(b.action), platform::portal_trigger(*shortcut)});
    }
    // Kept because the portal's reply comes later and must be compared with the list that was
    // sent, without the skipped bindings.
    facility.portal_asked = std::move(asked);
    facility.portal->bind(std::move(shortcuts));
}

// Handles whatever has gathered since the last call, so it has to be called repeatedly for portal
// presses to get through.
void on_portal_events(HotkeyState& state, const ipc::Events& events, HotkeyFacility& facility) {
    if (!facility.portal) return;
    auto log = core::log::target(kLogTarget);
    for (auto& event : facility.portal->take_events()) {
        using Kind = platform::PortalEvent::Kind;
        switch (event.kind) {
        case Kind::Ready:
            facility.portal_ready = true;
            log->info("hotkeys: the desktop's GlobalShortcuts portal holds the keys");
            break;
        case Kind::Unavailable:
            // From here on bind_through_portal returns early, and the status offers the command
            // line again.
            facility.portal_unavailable = true;
            log->info("hotkeys: no GlobalShortcuts portal ({}); the desktop binds keys to `lorvek_desktop --action NAME`",
                      event.error);
            break;
        case Kind::Activated:
            // The press time sent is the moment this event is handled, not one supplied by the
            // portal.
            if (auto done = on_action_request(state, events, event.id); !done)
                log->warn("hotkeys: the portal pressed '{}': {}", event.id, done.error());
            break;
        case Kind::Bound: {
            // An empty result matters too: it clears failures left by an earlier attempt.
            auto failures = portal_failures(facility.portal_asked, event.bindings);
            (void)state.failures.with([&](auto& current) { current = std::move(failures); });
            break;
        }
        // The request failed as a whole, so each binding asked for is listed with the same error.
        case Kind::Failed: {
            std::vector<HotkeyFailure> failures;
            for (const auto& b : facility.portal_asked)
                if (b.accelerator) failures.push_back({b.action, *b.accelerator, event.error});
            (void)state.failures.with([&](auto& current) { current = std::move(failures); });
            break;
        }
        }
    }
}

json::Value get_hotkey_status(ipc::App& app) {
    auto& state = app.state<HotkeyState>();
    auto& facility = app.state<HotkeyFacility>();
    std::optional<std::string> socket;
    if (facility.actions) socket = facility.actions->path();
    auto status = hotkey_status(state, *facility.shortcuts, facility.session_type, socket);
    // Through the portal the desktop binds the keys itself: no command for the player to bind.
    if (facility.portal_ready && !facility.portal_unavailable) status["cli"] = nullptr;
    return status;
}

// The order keeps settings and keys in step: a refused list changes nothing, and a failed store
// leaves the running keys as they were. Keys that cannot be grabbed do not fail the call; they
// appear in get_hotkey_status.
std::expected<app::AppSettings, std::string> set_hotkeys(ipc::App& app, std::vector<HotkeyBinding> bindings) {
    auto valid = validate_bindings(std::move(bindings));
    if (!valid) return std::unexpected(valid.error());
    auto stored = app::store_hotkeys(app.state<app::SettingsState>(), *valid);
    if (!stored) return std::unexpected(stored.error());
    apply_hotkey_bindings(app, *valid);
    return stored;
}

}  // namespace lorvek::commands::hotkeys
