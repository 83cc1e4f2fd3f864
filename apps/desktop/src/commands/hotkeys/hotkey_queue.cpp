/*
 * Queueing and acknowledging each take the QueueState lock, load the whole JSON array, change it
 * in memory and write it all back. Draining reads without removing, so an entry stays on disk
 * until ack_hotkey_action names its client_ref, and an interface that stops in between gets it
 * again. The unreadable flag travels from load to save inside LoadedQueue and makes the save move
 * the old file away first. Load and save take no lock themselves, so a caller has to hold it.
 */
#include "commands/hotkeys/hotkey_queue.hpp"

#include "core/files.hpp"
#include "platform/known_folders.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

namespace lorvek::commands::hotkeys {
namespace json = core::json;
namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> read_text_field(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return json::read_string(*it);
}

std::string write_failed(std::string_view why) { return fmt::format("Failed to write {}: {}", kFileName, why); }

}  // namespace

// user_id is left out when there is none, and the reader takes an absent key and a null alike as
// none.
json::Value pending_action_to_json(const PendingAction& entry) {
    json::Value out = json::Value::object();
    out["client_ref"] = entry.client_ref;
    out["action"] = entry.action;
    out["pressed_at_ms"] = entry.pressed_at_ms;
    out["session_id"] = entry.session_id;
    if (entry.user_id) out["user_id"] = *entry.user_id;
    return out;
}

// Stops at the first bad field and returns its error. Unknown keys are ignored, so they are gone
// once the queue is written again.
std::expected<PendingAction, std::string> pending_action_from_json(const json::Value& value) {
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct PendingAction", json::describe(value)));
    PendingAction entry;
    auto client_ref = read_text_field(value, "client_ref");
    if (!client_ref) return std::unexpected(client_ref.error());
    entry.client_ref = std::move(*client_ref);
    auto action = read_text_field(value, "action");
    if (!action) return std::unexpected(action.error());
    entry.action = std::move(*action);
    auto pressed = value.find("pressed_at_ms");
    if (pressed == value.end()) return std::unexpected(std::string("missing field `pressed_at_ms`"));
    auto ms = json::read_u64(*pressed);
    if (!ms) return std::unexpected(ms.error());
    entry.pressed_at_ms = *ms;
    auto session_id = read_text_field(value, "session_id");
    if (!session_id) return std::unexpected(session_id.error());
    entry.session_id = std::move(*session_id);
    if (auto user = value.find("user_id"); user != value.end() && !user->is_null()) {
        auto text = json::read_string(*user);
        if (!text) return std::unexpected(text.error());
        entry.user_id = std::move(*text);
    }
    return entry;
}

void to_json(json::Value& j, const PendingAction& entry) { j = pending_action_to_json(entry); }

json::Value pending_actions_to_json(const std::vector<PendingAction>& entries) {
    json::Value out = json::Value::array();
    for (const auto& e : entries) out.push_back(pending_action_to_json(e));
    return out;
}

// Creates the folder as a side effect, so even a plain load may make it.
std::expected<fs::path, std::string> pending_actions_path(const ConfigDirFn& config_dir) {
    auto dir = config_dir();
    if (!dir) return std::unexpected(fmt::format("Could not resolve app config dir: {}", dir.error()));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("Could not create config dir: {}", ec.message()));
    return *dir / kFileName;
}

// No file gives an empty queue; a file that cannot be read or parsed gives an empty queue with
// unreadable set. An error comes back just when the path itself cannot be prepared.
std::expected<LoadedQueue, std::string> load_pending_actions(const ConfigDirFn& config_dir) {
    auto path = pending_actions_path(config_dir);
    if (!path) return std::unexpected(path.error());
    LoadedQueue loaded;
    auto content = core::files::read_all(*path);
    if (!content) {
        std::error_code ec;
        loaded.unreadable = fs::exists(*path, ec);
        return loaded;
    }
    auto parsed = json::parse_strict(*content);
    if (!parsed || !parsed->is_array()) {
        loaded.unreadable = true;
        return loaded;
    }
    for (const auto& item : *parsed) {
        auto entry = pending_action_from_json(item);
        // One bad entry rejects the whole file: two good entries and a bad third give an empty,
        // unreadable queue. Keeping the good two would let the next save lose the third.
        if (!entry) return LoadedQueue{{}, true};
        loaded.entries.push_back(std::move(*entry));
    }
    return loaded;
}

std::expected<void, std::string> save_pending_actions(const ConfigDirFn& config_dir, const LoadedQueue& queue) {
    auto path = pending_actions_path(config_dir);
    if (!path) return std::unexpected(path.error());
    // The text is made before any file is touched, so a queue that cannot be serialised leaves the
    // old file in place.
    auto text = json::write_pretty(pending_actions_to_json(queue.entries));
    if (!text) return std::unexpected(text.error());

    std::error_code ec;
    // Stays empty unless the old file was moved, which tells the failure branch below whether
    // there is anything to put back.
    fs::path aside;
    // What we could not read may still be the player's data: keep it rather than overwrite it.
    if (queue.unreadable && fs::exists(*path, ec)) {
        auto kept = core::files::keep_aside(*path);
        if (!kept) return std::unexpected(write_failed("the unreadable file could not be kept aside: " + kept.error()));
        aside = *kept;
    }
    // A temporary file beside it, flushed and renamed over it: a crash leaves the old queue or the new.
    if (auto written = core::files::write_replace(*path, *text, 0600); !written) {
        if (!aside.empty()) fs::rename(aside, *path, ec);  // put it back where it was
        return std::unexpected(write_failed(written.error()));
    }
    return {};
}

void remove_pending_action(std::vector<PendingAction>& entries, std::string_view client_ref) {
    std::erase_if(entries, [&](const PendingAction& e) { return e.client_ref == client_ref; });
}

std::expected<std::size_t, std::string> queue_hotkey_action(QueueState& state, const ConfigDirFn& config_dir,
                                                            PendingAction entry) {
    // The lock must be held until the function returns: released between load and save, it would
    // let another call's entry be overwritten.
    auto held = state.lock();
    if (!held) return std::unexpected(held.error());
    auto queue = load_pending_actions(config_dir);
    if (!queue) return std::unexpected(queue.error());
    // Queueing a client_ref again replaces its earlier entry. This has to come before the push, or
    // the new entry would be removed too.
    remove_pending_action(queue->entries, entry.client_ref);
    queue->entries.push_back(std::move(entry));
    // Oldest press first; equal times keep their order. The trim below relies on this: 501 entries
    // lose one from the front, the oldest press, which can be the one just added.
    std::stable_sort(queue->entries.begin(), queue->entries.end(),
                     [](const PendingAction& a, const PendingAction& b) { return a.pressed_at_ms < b.pressed_at_ms; });
    if (queue->entries.size() > kMaxEntries)
        queue->entries.erase(queue->entries.begin(),
                             queue->entries.begin() + static_cast<std::ptrdiff_t>(queue->entries.size() - kMaxEntries));
    if (auto saved = save_pending_actions(config_dir, *queue); !saved) return std::unexpected(saved.error());
    return queue->entries.size();
}

// Writes nothing: an unreadable file yields an empty list and stays where it is until a later
// save.
std::expected<std::vector<PendingAction>, std::string> drain_hotkey_actions(QueueState& state,
                                                                            const ConfigDirFn& config_dir) {
    auto held = state.lock();
    if (!held) return std::unexpected(held.error());
    auto queue = load_pending_actions(config_dir);
    if (!queue) return std::unexpected(queue.error());
    return std::move(queue->entries);
}

// An unknown client_ref removes nothing and still succeeds, so acknowledging twice gives the same
// count. The file is rewritten either way.
std::expected<std::size_t, std::string> ack_hotkey_action(QueueState& state, const ConfigDirFn& config_dir,
                                                          std::string_view client_ref) {
    auto held = state.lock();
    if (!held) return std::unexpected(held.error());
    auto queue = load_pending_actions(config_dir);
    if (!queue) return std::unexpected(queue.error());
    remove_pending_action(queue->entries, client_ref);
    if (auto saved = save_pending_actions(config_dir, *queue); !saved) return std::unexpected(saved.error());
    return queue->entries.size();
}

namespace {

std::expected<std::filesystem::path, std::string> config_dir() {
    auto dir = platform::app_config_dir();
    if (!dir) return std::unexpected(std::string("unknown path"));
    return *dir;
}

}  // namespace

std::expected<std::size_t, std::string> queue_hotkey_action(ipc::App& app, PendingAction entry) {
    return queue_hotkey_action(app.state<QueueState>(), config_dir, std::move(entry));
}

std::expected<std::vector<PendingAction>, std::string> drain_hotkey_actions(ipc::App& app) {
    return drain_hotkey_actions(app.state<QueueState>(), config_dir);
}

std::expected<std::size_t, std::string> ack_hotkey_action(ipc::App& app, std::string client_ref) {
    return ack_hotkey_action(app.state<QueueState>(), config_dir, client_ref);
}

}  // namespace lorvek::commands::hotkeys
