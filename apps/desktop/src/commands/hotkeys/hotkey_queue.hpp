// The queue of hotkey actions the web interface could not deliver yet, kept in pending-actions.json so
// that it survives a restart. The back end only stores entries; it never reads or sends them.
#pragma once

#include "ipc/app.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvek::commands::hotkeys {

inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::string_view kFileName = "pending-actions.json";

struct PendingAction {
    std::string client_ref;
    std::string action;
    std::uint64_t pressed_at_ms = 0;
    std::string session_id;
    // Who pressed it: a press queued under one sign-in is never sent under another.
    std::optional<std::string> user_id;
    friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

core::json::Value pending_action_to_json(const PendingAction& entry);
void to_json(core::json::Value& j, const PendingAction& entry);
std::expected<PendingAction, std::string> pending_action_from_json(const core::json::Value& value);
core::json::Value pending_actions_to_json(const std::vector<PendingAction>& entries);

// Holds no data: the lock serialises every read-modify-write of the file.
struct QueueMarker {};
using QueueState = core::Guarded<QueueMarker>;

// The application's configuration folder, or the path service's error text.
using ConfigDirFn = std::function<std::expected<std::filesystem::path, std::string>()>;

std::expected<std::filesystem::path, std::string> pending_actions_path(const ConfigDirFn& config_dir);

struct LoadedQueue {
    std::vector<PendingAction> entries;
    // The file exists but could not be read or parsed; it is kept aside before it is overwritten.
    bool unreadable = false;
};

std::expected<LoadedQueue, std::string> load_pending_actions(const ConfigDirFn& config_dir);
std::expected<void, std::string> save_pending_actions(const ConfigDirFn& config_dir, const LoadedQueue& queue);
void remove_pending_action(std::vector<PendingAction>& entries, std::string_view client_ref);

std::expected<std::size_t, std::string> queue_hotkey_action(QueueState& state, const ConfigDirFn& config_dir,
                                                            PendingAction entry);
std::expected<std::vector<PendingAction>, std::string> drain_hotkey_actions(QueueState& state,
                                                                            const ConfigDirFn& config_dir);
std::expected<std::size_t, std::string> ack_hotkey_action(QueueState& state, const ConfigDirFn& config_dir,
                                                          std::string_view client_ref);

// The commands, over the QueueState record and the application's configuration folder.
std::expected<std::size_t, std::string> queue_hotkey_action(ipc::App& app, PendingAction entry);
std::expected<std::vector<PendingAction>, std::string> drain_hotkey_actions(ipc::App& app);
std::expected<std::size_t, std::string> ack_hotkey_action(ipc::App& app, std::string client_ref);

}  // namespace lorvek::commands::hotkeys
