/*
 * Converts the settings records to and from JSON, and keeps the in-memory record and settings.json
 * in step. Loading goes from file text through strict parsing to the field readers, and any error
 * on that path ends in a default record. Every store function goes through `update_settings`,
 * which changes the shared record, takes a copy and hands it to `save_settings`. Reader errors
 * travel up as text, and the same reading path decides at save time whether the file on disk is
 * still readable.
 */
#include "app/settings.hpp"

#include <system_error>

#include "app/record_reader.hpp"
#include "core/files.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::app {

namespace fs = std::filesystem;
using Json = core::json::Value;

namespace {

// An absent text is written as an explicit null, so the key is still there; `read_opt_string`
// turns that null back into nullopt.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Stores the value only when `read` succeeds, so a refused value leaves the field as it was. `T`
// may be an optional around what `read` yields, as with the overlay.
template <class T, class Read>
std::expected<void, std::string> assign(T& field, const Json& v, Read read) {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    field = std::move(*r);
    return {};
}

}  // namespace

// Converting a binding with `Json(b)`, as the settings writer does for each hotkey, ends up here.
void to_json(Json& j, const HotkeyBinding& b) {
    j = Json::object();
    j["action"] = b.action;
    j["accelerator"] = opt_text(b.accelerator);
    j["label"] = opt_text(b.label);
}

void to_json(Json& j, const OverlaySettings& o) {
    j = Json::object();
    j["enabled"] = o.enabled;
    j["mode"] = o.mode;
    j["anchor"] = o.anchor;
    j["offset"] = o.offset;
    j["scale"] = o.scale;  // the writer puts null for a scale that is not finite
    j["show_state"] = o.show_state;
    j["show_presence"] = o.show_presence;
    j["show_night_title"] = o.show_night_title;
}

void to_json(Json& j, const AppSettings& s) {
    j = Json::object();
    j["game_process_path"] = opt_text(s.game_process_path);
    j["act_log_dir"] = opt_text(s.act_log_dir);
    j["event_source"] = opt_text(s.event_source);
    j["active_game"] = opt_text(s.active_game);
    j["act_ws_url"] = opt_text(s.act_ws_url);
    j["hotkeys"] = Json::array();
    for (const auto& b : s.hotkeys) j["hotkeys"].push_back(Json(b));
    j["overlay"] = s.overlay ? Json(*s.overlay) : Json(nullptr);
}

void to_json(Json& j, const PortalGrantSetting& g) {
    j = Json::object();
    j["source"] = g.source;
    j["restore_token"] = g.restore_token;
    j["chosen"] = opt_text(g.chosen);
}

namespace {

// No key is required: an object holding only `source` gives a grant with an empty token and no
// `chosen`.
std::expected<PortalGrantSetting, std::string> read_portal_grant(const Json& v) {
    if (auto ok = record::expect_object(v, "struct PortalGrantSetting"); !ok) return std::unexpected(ok.error());
    PortalGrantSetting g;
    for (const auto& [key, value] : v.items()) {
        // Starts out as success, so a key that matches no branch passes the check below and is
        // skipped. The other readers rely on the same default.
        std::expected<void, std::string> r;
        if (key == "source") r = assign(g.source, value, core::json::read_string);
        else if (key == "restore_token") r = assign(g.restore_token, value, core::json::read_string);
        else if (key == "chosen") r = assign(g.chosen, value, record::read_opt_string);
        if (!r) return std::unexpected(r.error());
    }
    return g;
}

// One bad item refuses the whole list, and through `read_app_settings` the whole file; no partial
// list is returned.
std::expected<std::vector<PortalGrantSetting>, std::string> read_portal_grants(const Json& v) {
    if (!v.is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", core::json::describe(v)));
    std::vector<PortalGrantSetting> out;
    for (const auto& item : v) {
        auto g = read_portal_grant(item);
        if (!g) return std::unexpected(g.error());
        out.push_back(std::move(*g));
    }
    return out;
}

}  // namespace

// `action` is the one key that must be present: `{"label": "Clip"}` fails with "missing field
// `action`", while a missing accelerator or label stays nullopt.
std::expected<HotkeyBinding, std::string> read_hotkey_binding(const Json& v) {
    if (auto ok = record::expect_object(v, "struct HotkeyBinding"); !ok) return std::unexpected(ok.error());
    HotkeyBinding b;
    bool has_action = false;
    for (const auto& [key, value] : v.items()) {
        std::expected<void, std::string> r;
        if (key == "action") {
            // Set before the value is read, so an `action` of the wrong type is reported as a type
            // error and not as missing.
            has_action = true;
            r = assign(b.action, value, core::json::read_string);
        } else if (key == "accelerator") {
            r = assign(b.accelerator, value, record::read_opt_string);
        } else if (key == "label") {
            r = assign(b.label, value, record::read_opt_string);
        }
        if (!r) return std::unexpected(r.error());
    }
    if (!has_action) return std::unexpected(record::missing_field("action"));
    return b;
}

std::expected<std::vector<HotkeyBinding>, std::string> read_hotkey_bindings(const Json& v) {
    if (!v.is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", core::json::describe(v)));
    std::vector<HotkeyBinding> out;
    for (const auto& item : v) {
        auto b = read_hotkey_binding(item);
        if (!b) return std::unexpected(b.error());
        out.push_back(std::move(*b));
    }
    return out;
}

// Starts from the struct's defaults and overwrites just the keys present: `{"offset": 40}` keeps
// mode "auto", scale 1.0 and the rest.
std::expected<OverlaySettings, std::string> read_overlay_settings(const Json& v) {
    if (auto ok = record::expect_object(v, "struct OverlaySettings"); !ok) return std::unexpected(ok.error());
    OverlaySettings o;
    for (const auto& [key, value] : v.items()) {
        std::expected<void, std::string> r;
        if (key == "enabled") r = assign(o.enabled, value, core::json::read_bool);
        else if (key == "mode") r = assign(o.mode, value, core::json::read_string);
        else if (key == "anchor") r = assign(o.anchor, value, core::json::read_string);
        else if (key == "offset") r = assign(o.offset, value, core::json::read_u32);
        else if (key == "scale") r = assign(o.scale, value, core::json::read_f64);
        else if (key == "show_state") r = assign(o.show_state, value, core::json::read_bool);
        else if (key == "show_presence") r = assign(o.show_presence, value, core::json::read_bool);
        else if (key == "show_night_title") r = assign(o.show_night_title, value, core::json::read_bool);
        if (!r) return std::unexpected(r.error());
    }
    return o;
}

// Two text fields also answer to a second key. The writer knows only the main name, so a file that
// used the alias has the main name after the next save.
std::expected<AppSettings, std::string> read_app_settings(const Json& v) {
    if (auto ok = record::expect_object(v, "struct AppSettings"); !ok) return std::unexpected(ok.error());
    AppSettings s;
    record::Fields fields;
    for (const auto& [key, value] : v.items()) {
        std::expected<void, std::string> r;
        // Marks the field under its main name whichever key was used. With both `act_source` and
        // `event_source` in the file, the second one met fails with "duplicate field
        // `event_source`", so neither silently wins.
        auto text_field = [&](std::string_view name, std::optional<std::string>& field) {
            if (auto m = fields.mark(name); !m) return m;
            return assign(field, value, record::read_opt_string);
        };
        if (key == "game_process_path" || key == "ffxiv_exe_path") r = text_field("game_process_path", s.game_process_path);
        else if (key == "act_log_dir") r = text_field("act_log_dir", s.act_log_dir);
        else if (key == "event_source" || key == "act_source") r = text_field("event_source", s.event_source);
        else if (key == "active_game") r = text_field("active_game", s.active_game);
        else if (key == "act_ws_url") r = text_field("act_ws_url", s.act_ws_url);
        else if (key == "hotkeys") r = assign(s.hotkeys, value, read_hotkey_bindings);
        else if (key == "portal_grants") r = assign(s.portal_grants, value, read_portal_grants);
        else if (key == "overlay") {
            // Null has to be caught here because `read_overlay_settings` accepts nothing but an
            // object; the writer puts null whenever no overlay is set.
            if (value.is_null()) s.overlay.reset();
            else r = assign(s.overlay, value, read_overlay_settings);
        }
        if (!r) return std::unexpected(r.error());
    }
    return s;
}

std::string settings_file_text(const AppSettings& s) {
    // Only texts can fail to be written, and ours come from valid JSON or UTF-8 arguments.
    Json j(s);
    // The portal's grants live in the file only: every reply to the page is the record without them.
    if (!s.portal_grants.empty()) {
        // The key is added only when there are grants; a file without it reads back as an empty
        // list.
        j["portal_grants"] = Json::array();
        for (const auto& g : s.portal_grants) j["portal_grants"].push_back(Json(g));
    }
    auto text = core::json::write_pretty(j);
    return text ? *text : std::string();
}

std::expected<fs::path, std::string> settings_path() {
    auto dir = platform::app_config_dir();
    if (!dir) return std::unexpected("Could not resolve app config dir: unknown path");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // The error code is what counts: `create_directories` returns false both on failure and when
    // the folder already exists.
    if (ec) return std::unexpected("Could not create config dir: " + ec.message());
    return *dir / "settings.json";
}

namespace {

// Folds a failed read, invalid JSON and a field of the wrong type into one error. Loading and the
// check before saving share it, so they agree on which files are readable.
std::expected<AppSettings, std::string> read_settings_file(const fs::path& path) {
    auto text = core::files::read_all(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = core::json::parse_strict(*text);
    if (!parsed) return std::unexpected(parsed.error());
    return read_app_settings(*parsed);
}

// Turns the result round for `keep_aside_if_unreadable`: nullopt means the file reads well, a text
// says why not. Valid JSON with one wrongly typed field counts as unreadable too.
std::optional<std::string> unreadable_reason(const fs::path& path) {
    auto read = read_settings_file(path);
    if (read) return std::nullopt;
    return read.error();
}

}  // namespace

// Replaces the whole record, so call it before any update; a change made earlier would be lost
// from memory. Errors are dropped, and the file is read before the record is locked.
void load_settings(SettingsState& state) {
    AppSettings loaded;
    if (auto path = settings_path()) {
        if (auto read = read_settings_file(*path)) loaded = std::move(*read);
    }
    // A poisoned record keeps what it holds.
    (void)state.with([&](AppSettings& s) { s = std::move(loaded); });
}

std::expected<void, std::string> save_settings(const AppSettings& copy) {
    auto path = settings_path();
    if (!path) return std::unexpected(path.error());
    // A file we could not read is the user's data: keep it aside before it is overwritten.
    auto kept = core::files::keep_aside_if_unreadable(*path, unreadable_reason, "lorvek_lib::settings");
    // Stops before the write, so a file that could not be kept aside is not overwritten.
    if (!kept) return std::unexpected("Failed to write settings: " + kept.error());
    auto written = core::files::write_replace(*path, settings_file_text(copy));
    if (!written) return std::unexpected("Failed to write settings: " + written.error());
    return {};
}

AppSettings settings_snapshot(SettingsState& state) {
    auto copy = state.snapshot();
    return copy ? std::move(*copy) : AppSettings{};
}

std::expected<AppSettings, std::string> update_settings(SettingsState& state,
                                                        const std::function<void(AppSettings&)>& change) {
    auto copy = state.with([&](AppSettings& s) {
        change(s);
        // The lambda returns by value, so the copy is made while the lock is held. The slower file
        // work below then runs on that copy alone.
        return s;
    });
    if (!copy) return std::unexpected(copy.error());
    if (auto saved = save_settings(*copy); !saved) return std::unexpected(saved.error());
    return copy;
}

// The first match wins. `store_portal_grant` leaves at most one grant per source, but a list read
// from the file is not checked for repeats.
std::optional<PortalGrantSetting> portal_grant_for(const AppSettings& s, std::string_view source) {
    for (const auto& g : s.portal_grants)
        if (g.source == source) return g;
    return std::nullopt;
}

std::expected<AppSettings, std::string> store_portal_grant(SettingsState& state, PortalGrantSetting grant) {
    return update_settings(state, [&](AppSettings& s) {
        // The old grant goes first, whatever the new token is, so an empty token amounts to
        // removal. This must also run before the move below, since the comparison uses
        // `grant.source`.
        std::erase_if(s.portal_grants, [&](const PortalGrantSetting& g) { return g.source == grant.source; });
        if (!grant.restore_token.empty()) s.portal_grants.push_back(std::move(grant));
    });
}

std::expected<AppSettings, std::string> store_overlay_settings(SettingsState& state, OverlaySettings overlay) {
    // Replaces the overlay whole; fields the caller left at their defaults overwrite stored
    // values.
    return update_settings(state, [&](AppSettings& s) { s.overlay = std::move(overlay); });
}

std::expected<AppSettings, std::string> store_hotkeys(SettingsState& state, std::vector<HotkeyBinding> hotkeys) {
    // The new list replaces the old one without merging, so an empty list clears the hotkeys.
    return update_settings(state, [&](AppSettings& s) { s.hotkeys = std::move(hotkeys); });
}

}  // namespace lorvek::app
