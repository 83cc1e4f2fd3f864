/*
 * Follows the settings record between memory, settings.json and the commands that read or change
 * it. Each test has its own configuration folder through XDG_CONFIG_HOME and one SettingsState,
 * shared by the App's commands and the direct app:: calls. load_settings fills that state from the
 * file, setters change it and then save, and get_settings answers from memory, so the tests can
 * compare what is held with what is on disk. A file that cannot be read gives defaults and stays
 * in place until the next save moves it aside.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/settings.hpp"
#include "startup/table.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "ipc/dispatcher.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
namespace fs = std::filesystem;
using ipc::Json;
using ipc::Reply;

namespace {

// Fixtures are compared byte for byte, so even a newline added at the end of one counts as a
// difference.
std::string fixture(const std::string& name) {
    return core::files::read_all(fs::path(LORVEK_FIXTURES_DIR) / "settings" / name).value();
}

// A configuration folder of its own, an App holding SettingsState, and calls by name.
class SettingsTest : public ::testing::Test {
protected:
    // Members are built in this order: the folder must exist before the variable points to it, and
    // the state before the App that shares it.
    lorvek::testing::TempDir dir;
    lorvek::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.path()};
    std::shared_ptr<app::SettingsState> state = std::make_shared<app::SettingsState>();
    ipc::App app{lorvek::test::records({.settings = state})};

    fs::path file() const { return fs::path(dir.path()) / "com.tovik.lorvek" / "settings.json"; }
    // Binary mode keeps the bytes exact, which the tests for invalid files rely on when they
    // compare the content later.
    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // The callback writes to a local variable, so this suits only commands that answer before
    // dispatch returns. Without an answer the result is an error reply reading "no reply".
    Reply call(std::string_view name, const std::string& args = "{}") {
        std::optional<Reply> reply;
        EXPECT_TRUE(lorvek::startup::dispatch(app, name, core::json::parse_strict(args).value(), [&](Reply r) { reply = r; })) << name;
        return reply.value_or(Reply::error("no reply"));
    }
    std::string text_of(std::string_view name, const std::string& args = "{}") { return call(name, args).text; }
};

// Unset values appear as null instead of being left out, and the fields have a fixed order. Since
// this is compared as text, a new or moved field has to be changed here too.
const char* kDefaultsCompact =
    R"({"game_process_path":null,"act_log_dir":null,"event_source":null,"active_game":null,"act_ws_url":null,"hotkeys":[],"overlay":null})";

}  // namespace

TEST_F(SettingsTest, NoFileGivesDefaultsAndCreatesTheFolder) {
    app::load_settings(*state);
    EXPECT_TRUE(fs::is_directory(file().parent_path()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(text_of("get_settings"), kDefaultsCompact);
}

TEST_F(SettingsTest, FileIsWrittenByteForByte) {
    app::AppSettings s;
    s.game_process_path = "C:\\Games\\ffxiv_dx11.exe";
    s.event_source = "websocket";
    s.active_game = "ffxiv";
    // The quotes, the tab and the check mark make the writer show how it escapes strings, and each
    // binding leaves out a different optional value.
    s.hotkeys = {{"lorvek.save-buffer", "Ctrl+Shift+S", std::nullopt}, {"lorvek.marker.\"pull\"", std::nullopt, "Tab\there ✓"}};
    s.overlay = app::OverlaySettings{};
    ASSERT_TRUE(app::save_settings(s));
    EXPECT_EQ(core::files::read_all(file()).value(), fixture("full.json"));

    // And it reads back to the same record.
    app::load_settings(*state);
    EXPECT_EQ(app::settings_snapshot(*state), s);

    app::AppSettings empty;
    ASSERT_TRUE(app::save_settings(empty));
    // The expected text is indented by two spaces and has no newline after the last brace.
    EXPECT_EQ(core::files::read_all(file()).value(),
              "{\n  \"game_process_path\": null,\n  \"act_log_dir\": null,\n  \"event_source\": null,\n"
              "  \"active_game\": null,\n  \"act_ws_url\": null,\n  \"hotkeys\": [],\n  \"overlay\": null\n}");
}

TEST_F(SettingsTest, SettersNormaliseAndSave) {
    // The stored value is Json so that nullptr can stand for a JSON null, the form a cleared
    // setting takes.
    struct Case { const char* command; const char* args; const char* key; Json stored; };
    const Case cases[] = {
        {"set_act_source", R"({"source":"  LogFile  "})", "event_source", "file"},
        {"set_act_source", R"({"source":""})", "event_source", "auto"},
        {"set_act_source", R"({"source":"WS"})", "event_source", "auto"},
        {"set_act_source", R"({"source":"\u3000WebSocket\n"})", "event_source", "websocket"},
        {"set_active_game", R"({"game":"  AUTO "})", "active_game", nullptr},
        {"set_active_game", R"({"game":"Ffxiv"})", "active_game", "ffxiv"},
        {"set_act_ws_url", R"({"url":"   "})", "act_ws_url", nullptr},
        {"set_act_ws_url", R"({"url":" ws://127.0.0.1:10501/ws "})", "act_ws_url", "ws://127.0.0.1:10501/ws"},
        {"set_game_process_path", R"({"path":"\u00a0/games/Game.exe\t"})", "game_process_path", "/games/Game.exe"},
        {"set_act_log_dir", R"({"path":" "})", "act_log_dir", nullptr},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_EQ(reply.kind, Reply::Kind::json) << c.command << " " << reply.text;
        auto result = core::json::parse_strict(reply.text).value();
        EXPECT_EQ(result[c.key], c.stored) << c.command << " " << c.args;
        auto on_disk = core::json::parse_strict(core::files::read_all(file()).value()).value();
        // A setter replies with the whole record, so the reply can be compared with the file
        // directly.
        EXPECT_EQ(on_disk, result) << "saved at once";
    }
    // ACT runs beside the game: an address that reaches past this computer, or that another reader
    // could take for another host, is refused and the one set stays.
    for (const char* url : {"ws://192.0.2.2:10501/ws", "ws://127.0.0.1\\@192.0.2.2:10501/ws", "ws://2130706433:10501/ws",
                            "ws://[::ffff:c000:202]:10501/ws", "ws://localhost@192.0.2.2/ws", "x"}) {
        auto refused = call("set_act_ws_url", Json({{"url", url}}).dump());
        ASSERT_EQ(refused.kind, Reply::Kind::error) << url;
        EXPECT_TRUE(refused.text.starts_with(std::string("The ACT websocket address ") + url + " was not taken: "))
            << refused.text;
        EXPECT_EQ(core::json::parse_strict(text_of("get_settings")).value()["act_ws_url"], "ws://127.0.0.1:10501/ws");
    }
    EXPECT_NE(call("set_act_ws_url", R"({"url":"ws://192.0.2.2:10501/ws"})").text.find("names localhost, 127.0.0.1 or [::1], not 192.0.2.2"),
              std::string::npos);

    // Null is refused as an argument of the wrong type, whereas an empty string is taken and
    // stored as "auto".
    auto null_source = call("set_act_source", R"({"source":null})");
    EXPECT_EQ(null_source.kind, Reply::Kind::error);
    EXPECT_EQ(null_source.text, "invalid args `source` for command `set_act_source`: invalid type: null, expected a string");
}

TEST_F(SettingsTest, AliasesAreReadAndRewrittenUnderTheirNames) {
    // Both old names must fill the current fields, and an unknown key, however deep, must not make
    // the file invalid.
    write_file(R"({"ffxiv_exe_path":"/g/old.exe","act_source":"file","unknown":{"deep":[1,{"x":null}]}})");
    app::load_settings(*state);
    auto s = app::settings_snapshot(*state);
    EXPECT_EQ(s.game_process_path, "/g/old.exe");
    EXPECT_EQ(s.event_source, "file");
    // Clearing the address serves only to trigger a save, which writes the whole record under the
    // current names.
    ASSERT_EQ(call("set_act_ws_url", R"({"url":""})").kind, Reply::Kind::json);
    const auto text = core::files::read_all(file()).value();
    EXPECT_NE(text.find("\"game_process_path\": \"/g/old.exe\""), std::string::npos);
    EXPECT_EQ(text.find("ffxiv_exe_path"), std::string::npos);
    EXPECT_EQ(text.find("act_source"), std::string::npos);
}

TEST_F(SettingsTest, InvalidFilesGiveDefaultsAndAreKeptAsideBeforeTheFirstSave) {
    // Each text breaks one rule: a field given under both its names, null or a wrong type where a
    // value is needed, a hotkey without an action, a byte order mark, a repeated key, invalid
    // UTF-8, a second value after the first, or a top level that is no object. The offset must be
    // a whole number that fits 32 unsigned bits, so 4294967296 is one too many.
    const std::string invalid[] = {
        R"({"game_process_path":"/a","ffxiv_exe_path":"/b"})",
        R"({"overlay":{"mode":null}})",
        R"({"overlay":{"offset":1.0}})",
        R"({"overlay":{"offset":-1}})",
        R"({"overlay":{"offset":4294967296}})",
        R"({"hotkeys":null})",
        R"({"hotkeys":[{"accelerator":"A"}]})",
        R"({"act_ws_url":5})",
        R"({"overlay":{"enabled":"true"}})",
        "\xEF\xBB\xBF{}",
        R"({"a":1,"a":1})",
        "{\"game_process_path\":\"\xff\"}",
        "{} {}",
        "[]",
    };
    auto logged = std::make_shared<std::ostringstream>();
    // The true makes the sink flush after each message, so the stream can be searched at once.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*logged, true);
    core::log::add_sink(sink);
    for (const auto& text : invalid) {
        // Empties the whole configuration root, so that a file set aside in an earlier round is
        // not counted in this one.
        for (const auto& e : fs::directory_iterator(file().parent_path().parent_path())) fs::remove_all(e.path());
        write_file(text);
        // Puts in a value that loading must replace; otherwise the defaults seen below could
        // simply be the state never having changed.
        ASSERT_TRUE(state->with([](app::AppSettings& s) { s.act_log_dir = "stale"; }));
        app::load_settings(*state);
        EXPECT_EQ(text_of("get_settings"), kDefaultsCompact) << text;
        EXPECT_EQ(core::files::read_all(file()).value(), text) << "loading touches nothing";

        // The first save is what moves the unreadable file aside, with its bytes unchanged, before
        // the new one takes its name.
        ASSERT_EQ(call("set_active_game", R"({"game":"cs2"})").kind, Reply::Kind::json);
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("settings.json.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(core::files::read_all(aside[0]).value(), text);
        EXPECT_NE(logged->str().find(aside[0].filename().string()), std::string::npos);
    }
    // The sink writes into the stream owned by this test, so it must leave the logger before that
    // stream is destroyed.
    core::log::remove_sink(sink);
    // A valid file is simply replaced, nothing set aside.
    ASSERT_EQ(call("set_active_game", R"({"game":"ffxiv"})").kind, Reply::Kind::json);
    // The one file counted is left from the last round of the loop; the save over a valid file
    // adds none.
    int asides = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        asides += e.path().filename().string().starts_with("settings.json.unreadable-");
    EXPECT_EQ(asides, 1);
}

TEST_F(SettingsTest, OverlayDefaultsAndUnvalidatedValues) {
    // Only types are checked on loading: an unknown mode and a large offset are kept as they are,
    // and fields left out take their defaults.
    write_file(R"({"overlay":{"mode":"sideways","offset":500,"extra":true}})");
    app::load_settings(*state);
    auto s = app::settings_snapshot(*state);
    ASSERT_TRUE(s.overlay);
    EXPECT_EQ(s.overlay->mode, "sideways");
    EXPECT_EQ(s.overlay->offset, 500u);
    EXPECT_EQ(s.overlay->scale, 1.0);
    EXPECT_EQ(s.overlay->anchor, "bottom-right");
    EXPECT_FALSE(s.overlay->show_night_title);
    // The whole overlay record is replaced, so "sideways" and 500 give way to the defaults beside
    // the new scale.
    auto stored = app::store_overlay_settings(*state, app::OverlaySettings{.scale = 1.25});
    ASSERT_TRUE(stored);
    EXPECT_EQ(core::json::write_compact(Json(stored->overlay.value())).value(),
              R"({"enabled":true,"mode":"auto","anchor":"bottom-right","offset":24,"scale":1.25,"show_state":true,"show_presence":true,"show_night_title":false})");
    auto hk = app::store_hotkeys(*state, {{"lorvek.stop", "F9", "Stop"}});
    ASSERT_TRUE(hk);
    EXPECT_EQ(app::settings_snapshot(*state).hotkeys.size(), 1u);
    EXPECT_EQ(app::read_hotkey_bindings(Json::parse(R"([{"action":"a","label":null}])")).value()[0].action, "a");
}

TEST_F(SettingsTest, AFailedSaveKeepsTheNewValueInMemory) {
    app::load_settings(*state);
    fs::create_directories(file());  // a folder where the file belongs: every write fails
    auto reply = call("set_act_source", R"({"source":"file"})");
    ASSERT_EQ(reply.kind, Reply::Kind::error);
    EXPECT_TRUE(reply.text.starts_with("Failed to write settings: ")) << reply.text;
    // The setter changes memory before it writes and does not roll back, so the value holds for
    // this run although the caller got an error.
    EXPECT_EQ(core::json::parse_strict(text_of("get_settings")).value()["event_source"], "file");
    for (const auto& e : fs::directory_iterator(file().parent_path())) EXPECT_EQ(e.path(), file()) << "no temporary left";

    // The configuration folder cannot be made at all.
    fs::remove_all(fs::path(dir.path()) / "com.tovik.lorvek");
    // A plain file under the folder's name makes creating the folder fail, which is reported with
    // a different text from a failed write.
    std::ofstream(fs::path(dir.path()) / "com.tovik.lorvek") << "a file";
    auto no_dir = call("set_act_ws_url", R"({"url":"ws://127.0.0.1:1/ws"})");
    EXPECT_TRUE(no_dir.text.starts_with("Could not create config dir: ")) << no_dir.text;
}

TEST_F(SettingsTest, PoisonedRecord) {
    // An exception leaving with() poisons the state for good. From then on get_settings answers
    // with defaults, not the half-changed record, and setters fail before they touch the disk.
    EXPECT_THROW((void)state->with([](app::AppSettings& s) {
        s.act_log_dir = "left by the failed holder";
        throw std::runtime_error("fail inside");
    }), std::runtime_error);
    EXPECT_EQ(text_of("get_settings"), kDefaultsCompact);
    auto r = call("set_act_source", R"({"source":"file"})");
    EXPECT_EQ(r.kind, Reply::Kind::error);
    EXPECT_EQ(r.text, "poisoned lock: another task failed inside");
    EXPECT_FALSE(fs::exists(file()));
    app::load_settings(*state);  // silently discarded
    EXPECT_EQ(app::store_overlay_settings(*state, {}).error(), core::kPoisonedLock);
}
