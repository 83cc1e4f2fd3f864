/*
 * Builds the status report from three sources: the settings, a look at the log folder on disk, and
 * a snapshot of the watcher's runtime state. The runtime fields all come from that single
 * snapshot, so they agree with each other. The result is a plain value that to_json turns into an
 * object.
 */
#include "commands/game/act_status.hpp"

#include "commands/game/act_watcher.hpp"
#include "commands/game/act_ws.hpp"
#include "commands/game/game_context.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::game {
namespace {

// Keeps the key in the object with a null value, so a reader finds every key each time.
core::json::Value text_or_null(const std::optional<std::string>& v) {
    return v ? core::json::Value(*v) : core::json::Value(nullptr);
}

// Unset and white space only count alike as not configured.
bool blank(const std::optional<std::string>& v) {
    return !v || core::unicode::trim_white_space(*v).empty();
}

}  // namespace

void to_json(core::json::Value& j, const ActStatus& s) {
    j = core::json::Value::object();
    j["active"] = s.active;
    j["using_default"] = s.using_default;
    j["dir"] = text_or_null(s.dir);
    j["source_pref"] = s.source_pref;
    j["active_source"] = s.active_source;
    j["ws_url"] = s.ws_url;
    j["ws_connected"] = s.ws_connected;
    j["game_pref"] = s.game_pref;
    j["active_game"] = text_or_null(s.active_game);
    j["pending_games"] = text_or_null(s.pending_games);
    j["receiving"] = s.receiving;
}

ActStatus act_status(GameContext& ctx) {
    GameSettings settings = ctx.host.settings();
    bool dir_unset = blank(settings.act_log_dir);
    std::optional<std::filesystem::path> folder = resolve_act_log_dir(settings);
    std::error_code ec;
    // A configured folder is returned without a look at the disk, so its existence is tested here.
    // The error-code form does not throw; a failed query counts as no folder.
    bool folder_is_dir = folder && std::filesystem::is_directory(*folder, ec) && !ec;

    // The runtime lock is taken only for the copy, after the file-system work above.
    ActRuntimeSnapshot rt = ctx.runtime.snapshot();

    ActStatus s;
    // Without an active game both flags stay false, whatever the folder or the socket is doing.
    if (rt.active_game) {
        s.receiving = rt.last_received && ctx.host.steady() - *rt.last_received <= kReceivingWindow;
        // Until a source is chosen, either one being available is enough. After that only the
        // chosen one counts, and a source that is neither file nor websocket is judged by whether
        // data arrives.
        if (!rt.active_source) s.active = folder_is_dir || rt.ws_connected;
        else if (*rt.active_source == IngestSource::File) s.active = folder_is_dir;
        else if (*rt.active_source == IngestSource::Websocket) s.active = rt.ws_connected;
        else s.active = s.receiving;
    }
    if (folder) s.dir = core::unicode::path_text_lossy(*folder);

    GameSettings fresh = ctx.host.settings();
    const std::string& pref = fresh.event_source.value_or("");
    // "logfile" is reported as "file"; an unset or unknown preference reads as "auto".
    s.source_pref = (pref == "file" || pref == "logfile") ? "file" : pref == "websocket" ? "websocket" : "auto";
    s.active_source = std::string(write_ingest_source(rt.active_source));
    s.ws_url = effective_act_ws_url(ctx.host.settings());
    s.ws_connected = rt.ws_connected;
    GameSettings latest = ctx.host.settings();
    s.game_pref = blank(latest.active_game) ? "auto" : *latest.active_game;
    s.active_game = rt.active_game;
    s.pending_games = rt.pending_games;
    // True only when the setting was blank and the search found a folder; when it found none, dir
    // is null and this stays false.
    s.using_default = dir_unset && folder.has_value();
    return s;
}

ActStatus get_act_status(ipc::App& app) { return act_status(app.state<GameContext>()); }

}  // namespace lorvek::commands::game
