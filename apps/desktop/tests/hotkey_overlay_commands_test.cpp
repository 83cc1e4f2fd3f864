// set_hotkeys, set_overlay_settings and get_overlay_status called by name, with the settings in a
// configuration folder of their own and the keys grabbed on a private X server.
#include "app/settings.hpp"
#include "startup/table.hpp"
#include "commands/hotkeys/hotkeys.hpp"
#include "commands/overlay/overlay.hpp"
#include "core/files.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/events.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/xtest_keyboard.hpp"
#include "support/test_records.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace lorvek;
namespace fs = std::filesystem;
using ipc::Reply;
using namespace std::chrono_literals;

namespace {

// Fixture that sends commands through the real dispatch table to an App whose state objects the
// test also holds. Members are built in the order declared, and that order matters: the folder
// comes before the variable that points at it, and app comes last because its records are made
// from the members above it.
class Commands : public ::testing::Test {
protected:
    // With `grab_keys`, the App's shortcut facility is this session's own (key grabs, the action socket).
    explicit Commands(bool grab_keys = false) : app(made_records(grab_keys)) {}

    fs::path settings_file() const { return fs::path(dir.path()) / "com.tovik.lorvek" / "settings.json"; }
    // The placeholder tells a file that could not be read, such as one not yet written, from one
    // with content.
    std::string settings_text() const { return core::files::read_all(settings_file()).value_or("<none>"); }

    // Fits only commands that answer before dispatch returns: the callback writes to a local
    // variable of this function, and the reply is taken straight after the call. A command that
    // runs as a task needs its own waiting, as in the get_overlay_status test.
    Reply call(std::string_view name, const std::string& args = "{}") {
        std::optional<Reply> reply;
        EXPECT_TRUE(lorvek::startup::dispatch(app, name, core::json::parse_strict(args).value(), [&](Reply r) { reply = r; }));
        return reply.value_or(Reply::error("no reply"));
    }

    lorvek::testing::TempDir dir;
    lorvek::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.path()};
    // Declared before app because the event sink made for it appends here.
    std::vector<core::json::Value> events;  // the hotkey-action events sent
    // These three are shared with the records, so a test can load settings or ask about the
    // overlay on the same objects the commands change.
    std::shared_ptr<app::SettingsState> settings = std::make_shared<app::SettingsState>();
    std::shared_ptr<commands::hotkeys::HotkeyState> hotkey_state = std::make_shared<commands::hotkeys::HotkeyState>();
    std::shared_ptr<commands::overlay::OverlayState> overlay_state = std::make_shared<commands::overlay::OverlayState>();
    ipc::App app;

private:
    // Called while app is being initialised, so it may use only members declared above app.
    ipc::AppRecords made_records(bool grab_keys) {
        auto sink = std::make_shared<ipc::Events>([this](std::string_view name, const core::json::Value& payload) {
            if (name == "hotkey-action") events.push_back(payload);
        });
        auto records = lorvek::test::records({.settings = settings, .events = sink});
        records.hotkeys = hotkey_state;
        records.overlay = overlay_state;
        // The facility gets the same state and sink as the records, which is how a grabbed key
        // ends up in events.
        if (grab_keys) records.facility = commands::hotkeys::make_hotkey_facility(*hotkey_state, *sink);
        return records;
    }
};

// Builds n bindings with distinct actions but only twelve different keys: m0 gets Ctrl+F1, m11
// gets Ctrl+F12 and m12 starts again at Ctrl+F1. The list can therefore grow to any length without
// a repeated action.
std::string bindings_arg(int n) {
    std::string out = R"({"bindings":[)";
    for (int i = 0; i < n; ++i) {
        if (i) out += ",";
        out += R"({"action":"lorvek.marker.m)" + std::to_string(i) + R"(","accelerator":"Ctrl+F)" +
               std::to_string(i % 12 + 1) + R"("})";
    }
    return out + "]}";
}

// First base, so the X server outlives the application that holds a connection to it.
struct PrivateX11Session {
    lorvek::testing::XvfbSession xvfb;
    lorvek::testing::ScopedEnv session{"XDG_SESSION_TYPE", "x11"};
    // The facility's action socket goes here, never into the user's own runtime folder.
    lorvek::testing::TempDir runtime;
    lorvek::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path()};
};

// Bases are built from left to right and before the members, so the display and the runtime folder
// are in place when the App makes its facility, and when the keyboard is set up.
class HotkeyCommands : public PrivateX11Session, public Commands {
protected:
    // The settings are loaded before setup_hotkeys, which registers the keys of the list held in
    // them.
    HotkeyCommands() : Commands(/*grab_keys=*/true) {
        shortcuts = app.state<commands::hotkeys::HotkeyFacility>().shortcuts.get();
        app::load_settings(*settings);
        commands::hotkeys::setup_hotkeys(app);
    }

    // The main loop as the shell runs it: dispatch whenever the facility's descriptor is readable.
    void pump(std::size_t count, std::chrono::milliseconds limit = 2000ms) {
        // Ends as soon as count events have arrived, or at the limit. Asking for more events than
        // expected makes it wait the whole limit, which is how a test shows that a further key
        // stayed silent.
        lorvek::testing::run_shortcut_loop(*shortcuts, [&] { return events.size() >= count; }, limit);
    }

    // Only sends the key presses; a test has to call pump afterwards before it looks at events.
    void tap(std::initializer_list<const char*> keys) { keyboard.tap(keys); }

    lorvek::testing::XTestKeyboard keyboard;
    // Borrowed from the facility that app holds, and set in the constructor body.
    platform::GlobalShortcuts* shortcuts = nullptr;
};

TEST_F(HotkeyCommands, ValidationTableLeavesSettingsUntouched) {
    // One valid list is saved first, so that the comparison at the end is with a real file and not
    // with a missing one.
    ASSERT_EQ(call("set_hotkeys", R"({"bindings":[{"action":"lorvek.stop","accelerator":"F9"}]})").kind, Reply::Kind::json);
    const std::string before = settings_text();
    std::string e65;
    // Each é is two bytes in UTF-8, so 65 of them are 130 bytes. The next test has 64 of them
    // accepted, 128 bytes, which shows that the limit counts characters.
    for (int i = 0; i < 65; ++i) e65 += "é";
    // Each case breaks one rule. The long action id is the 14 characters of "lorvek.marker." plus
    // 115, so 129, one over the limit. The repeated action is refused even though its second entry
    // has no key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bindings_arg(65), "at most 64 hotkeys"},
        {R"({"bindings":[{"action":"lorvek.marker.)" + std::string(115, 'a') + R"("}]})",
         "an action id is at most 128 characters"},
        {R"({"bindings":[{"action":"lorvek.stop","label":")" + e65 + R"("}]})", "a key label is at most 64 characters"},
        {R"({"bindings":[{"action":"lorvek.stop","accelerator":"F1"},{"action":"lorvek.stop"}]})",
         "lorvek.stop is listed twice"},
        {R"({"bindings":[{"action":"lorvek.stop","accelerator":"Ctrl+Nope"}]})",
         "'Ctrl+Nope' is not a key: \"Nope\" is not recognised as a valid key for a hotkey"},
        {R"({"bindings":[{"action":"lorvek.stop","accelerator":5}]})",
         "invalid args `bindings` for command `set_hotkeys`: invalid type: integer `5`, expected a string"},
        {R"({})", "invalid args `bindings` for command `set_hotkeys`: command set_hotkeys missing required key bindings"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(error);
        auto reply = call("set_hotkeys", args);
        EXPECT_EQ(reply.kind, Reply::Kind::error);
        EXPECT_EQ(reply.text, error);
    }
    // Compared once after the loop, so one refused list that reached the file would show here.
    EXPECT_EQ(settings_text(), before);
}

TEST_F(HotkeyCommands, StoredBindingsAreWrittenAndTheirKeysWork) {
    std::string e64;
    for (int i = 0; i < 64; ++i) e64 += "é";
    // Exactly 64 entries are accepted, and keys shared between actions do not make the command
    // fail: Ctrl+F1 alone belongs to m0, m12, m24, m36, m48 and m60.
    ASSERT_EQ(call("set_hotkeys", bindings_arg(64)).kind, Reply::Kind::json);
    // The spaces around the accelerator are trimmed, and an accelerator or label of spaces alone
    // is stored as null.
    auto reply = call("set_hotkeys", R"({"bindings":[{"action":"lorvek.marker.)" + std::string(64, 'k') +
                                         R"(","accelerator":" Ctrl+Alt+K ","label":")" + e64 +
                                         R"("},{"action":"lorvek.stop","accelerator":"  ","label":" "}]})");
    ASSERT_EQ(reply.kind, Reply::Kind::json) << reply.text;
    const std::string stored = R"({"action":"lorvek.marker.)" + std::string(64, 'k') +
                               R"(","accelerator":"Ctrl+Alt+K","label":")" + e64 +
                               R"("},{"action":"lorvek.stop","accelerator":null,"label":null}])";
    EXPECT_NE(reply.text.find(R"("hotkeys":[)" + stored), std::string::npos) << reply.text;
    // The file is written with a space after the colon, unlike the compact reply, so the two
    // searches need different text.
    EXPECT_NE(settings_text().find("\"accelerator\": \"Ctrl+Alt+K\""), std::string::npos) << settings_text();

    tap({"Control_L", "Alt_L", "k"});
    tap({"Control_L", "F1"});  // from the first list, released by the second
    // Two events are asked for although one is expected, so the loop runs the full 800 ms and a
    // leftover Ctrl+F1 grab would be noticed.
    pump(2, 800ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "lorvek.marker." + std::string(64, 'k'));
    EXPECT_TRUE(events[0]["pressed_at_ms"].is_number_unsigned());

    auto status = core::json::parse_strict(call("get_hotkey_status").text).value();
    EXPECT_EQ(status["session_type"], "x11");
    EXPECT_EQ(status["grabs_keys"], true);
    // Set because the tap above delivered an action.
    EXPECT_FALSE(status["last_action_at_ms"].is_null());
    // Beside the grabs, the desktop's own bindings can reach the program by its socket.
    EXPECT_EQ(status["socket_path"], runtime.path() + "/lorvek/actions.sock");
    EXPECT_TRUE(status["cli"].get<std::string>().ends_with("/lorvek_desktop --action")) << status["cli"];
}

TEST_F(HotkeyCommands, AFailedSaveKeepsTheListInMemoryAndTheOldKeys) {
    ASSERT_EQ(call("set_hotkeys", R"({"bindings":[{"action":"lorvek.stop","accelerator":"F9"}]})").kind, Reply::Kind::json);
    // The earlier save left a regular file here, which has to go before a folder can take its
    // name.
    fs::remove(settings_file());
    fs::create_directory(settings_file());  // nothing can be renamed over a folder
    auto reply = call("set_hotkeys", R"({"bindings":[{"action":"lorvek.save-buffer","accelerator":"F10"}]})");
    ASSERT_EQ(reply.kind, Reply::Kind::error);
    EXPECT_TRUE(reply.text.starts_with("Failed to write settings: ")) << reply.text;
    // The new list stays in memory although the command answered with an error.
    EXPECT_NE(call("get_settings").text.find("lorvek.save-buffer"), std::string::npos);
    // F10 goes first on purpose. If the new list had been grabbed, its event would arrive before
    // that of F9 and the check on the action would fail.
    tap({"F10"});
    tap({"F9"});
    pump(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "lorvek.stop");
}

TEST_F(HotkeyCommands, StartUpRegistersAHandEditedFileAsItStands) {
    fs::create_directories(settings_file().parent_path());
    // None of these entries gets the checks of set_hotkeys: the first has an unusual action id,
    // the second repeats its key and the third names no real key.
    std::ofstream(settings_file()) << R"({"hotkeys":[{"action":"Not.Checked","accelerator":"F11"},)"
                                      R"({"action":"lorvek.stop","accelerator":"F11"},{"action":"lorvek.x","accelerator":"Bogus"}]})";
    // The fixture has already loaded the settings and set up the keys, at a time when this file
    // did not exist, so both steps are repeated.
    app::load_settings(*settings);
    commands::hotkeys::setup_hotkeys(app);
    tap({"F11"});
    pump(1);
    ASSERT_EQ(events.size(), 1u);
    // When two entries share a key, the earlier one in the list gets it.
    EXPECT_EQ(events[0]["action"], "Not.Checked");
    // Neither the repeated F11 nor the key that cannot be parsed is reported as failed.
    EXPECT_EQ(core::json::parse_strict(call("get_hotkey_status").text).value()["failed"], core::json::Value::array());
}

// A stand-in overlay that reads its input until it ends.
void write_stand_in(const fs::path& dir) {
    fs::path program = dir / "lorvek-overlay";
    // cat holds the script open for as long as its input is, so the overlay counts as running
    // until it is stopped.
    std::ofstream(program) << "#!/bin/sh\ncat > /dev/null\n";
    // The script needs the execute permission to be started as a program.
    fs::permissions(program, fs::perms::owner_all);
}

TEST_F(Commands, OverlaySettingsAreValidatedStoredAndSwitchingOffStopsTheOverlay) {
    app::load_settings(*settings);
    // Both values are wrong but only the mode is named, so the mode is checked before the anchor.
    auto bad = call("set_overlay_settings", R"({"overlay":{"mode":"HUD","anchor":"nowhere"}})");
    EXPECT_EQ(bad.text, "Unknown overlay mode: HUD");
    EXPECT_EQ(call("set_overlay_settings", R"({"overlay":{"offset":97}})").text, "The overlay's offset is at most 96px");
    // An explicit null is an error, whereas a key that is left out takes its default, as the empty
    // object below shows.
    EXPECT_EQ(call("set_overlay_settings", R"({"overlay":{"scale":null}})").kind, Reply::Kind::error);
    // None of the three refusals above created the settings file.
    EXPECT_EQ(settings_text(), "<none>");

    auto ok = call("set_overlay_settings", R"({"overlay":{}})");
    ASSERT_EQ(ok.kind, Reply::Kind::json) << ok.text;
    EXPECT_NE(ok.text.find(R"("overlay":{"enabled":true,"mode":"auto","anchor":"bottom-right","offset":24,"scale":1.0,)"
                           R"("show_state":true,"show_presence":true,"show_night_title":false})"),
              std::string::npos)
        << ok.text;
    EXPECT_NE(settings_text().find("\"overlay\": {"), std::string::npos);

    write_stand_in(dir.path());
    commands::overlay::OverlayPlaces places{fs::path(dir.path()), std::nullopt};
    // Rendering a frame is what starts the program, so the overlay runs from here on.
    ASSERT_TRUE(commands::overlay::render_overlay_frame(*overlay_state, places, core::json::Value::object()).has_value());
    ASSERT_TRUE(commands::overlay::overlay_running(*overlay_state));
    ASSERT_EQ(call("set_overlay_settings", R"({"overlay":{"enabled":false}})").kind, Reply::Kind::json);
    // Checked right after the reply, so the overlay must be stopped by the time the command
    // answers.
    EXPECT_FALSE(commands::overlay::overlay_running(*overlay_state));
    EXPECT_NE(settings_text().find("\"enabled\": false"), std::string::npos);
}

TEST_F(Commands, OverlayStatusRunsAsATaskAndReportsTheStoredSettings) {
    app::load_settings(*settings);
    ASSERT_EQ(call("set_overlay_settings", R"({"overlay":{"anchor":"top-left","scale":2}})").kind, Reply::Kind::json);
    // The reply may come from another thread, so both sides take this lock to touch it.
    std::mutex m;
    std::optional<Reply> reply;
    ASSERT_TRUE(lorvek::startup::dispatch(app, "get_overlay_status", core::json::Value::object(), [&](Reply r) {
        std::lock_guard lock(m);
        reply = r;
    }));
    // Polls for up to 30 seconds. The inner block gives the lock back before each sleep; holding
    // it while asleep would keep the callback waiting.
    for (const auto bound = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < bound;) {
        {
            std::lock_guard lock(m);
            if (reply) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(m);
    ASSERT_TRUE(reply.has_value());
    // This test program has no overlay program beside it.
    EXPECT_EQ(reply->text, R"({"available":false,"running":false,"probe":null,"settings":{"enabled":true,"mode":"auto",)"
                           R"("anchor":"top-left","offset":24,"scale":2.0,"show_state":true,"show_presence":true,)"
                           R"("show_night_title":false}})");
}

}  // namespace
