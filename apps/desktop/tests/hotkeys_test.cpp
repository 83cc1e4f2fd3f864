// Action identifiers, binding validation, and bindings turned into real X11 grabs whose XTest presses
// become "hotkey-action" events, as actions sent on the action socket do.
#include "commands/hotkeys/hotkeys.hpp"
#include "ipc/events.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/xtest_keyboard.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <poll.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lorvek::commands::hotkeys;
namespace json = lorvek::core::json;
using Kind = HotkeyAction::Kind;

namespace {

// Ids are checked in stages, and the rows fix which stage speaks: the 128 character limit comes
// before the fixed words, and the key after marker. or segment.end. is judged last. Both rows of
// 129 characters would also fail a later check, yet they give the length message.
TEST(ActionId, GrammarTable) {
    struct Case {
        std::string id;
        std::optional<HotkeyAction> parsed;
        std::string error;
    };
    // 64 characters is the longest key taken. With its 14 character prefix that id is 78 long, and
    // one more letter makes 79, so the longer row is refused by the key rule and not by the 128
    // limit.
    const std::string key64(64, 'a');
    const std::vector<Case> cases = {
        {"lorvek.save-buffer", HotkeyAction{Kind::SaveBuffer, {}}, ""},
        {"lorvek.stop", HotkeyAction{Kind::Stop, {}}, ""},
        {"lorvek.segment.start", HotkeyAction{Kind::SegmentStart, {}}, ""},
        {"lorvek.segment.end", HotkeyAction{Kind::SegmentEnd, {}}, ""},
        {"lorvek.segment.end.clear", HotkeyAction{Kind::SegmentEnd, "clear"}, ""},
        {"lorvek.marker.death", HotkeyAction{Kind::Marker, "death"}, ""},
        {"lorvek.marker.wipe_2", HotkeyAction{Kind::Marker, "wipe_2"}, ""},
        {"lorvek.marker." + key64, HotkeyAction{Kind::Marker, key64}, ""},
        {"", {}, "an action id is required"},
        {"lorvek.marker." + key64 + "a", {}, "'" + key64 + "a' is not a marker type key"},
        {"lorvek.marker.", {}, "'' is not a marker type key"},
        {"lorvek.marker.Death", {}, "'Death' is not a marker type key"},
        {"lorvek.marker.big-pull", {}, "'big-pull' is not a marker type key"},
        {"lorvek.marker.a.b", {}, "'a.b' is not a marker type key"},
        {"lorvek.marker. x", {}, "' x' is not a marker type key"},
        {"lorvek.segment.end.", {}, "'' is not a status key"},
        {"lorvek.segment.end.Kill", {}, "'Kill' is not a status key"},
        {"lorvek.segment.start.x", {}, "unknown action 'lorvek.segment.start.x'"},
        {"lorvek.stop ", {}, "unknown action 'lorvek.stop '"},
        {"Lorvek.stop", {}, "unknown action 'Lorvek.stop'"},
        {"lorvek.", {}, "unknown action 'lorvek.'"},
        {"other.stop", {}, "unknown action 'other.stop'"},
        {std::string(129, 'x'), {}, "an action id is at most 128 characters"},
        {"lorvek.marker." + std::string(115, 'a'), {}, "an action id is at most 128 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto got = parse_action_id(c.id);
        if (c.parsed) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.parsed);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // 128 bytes is still allowed by the length rule (and then judged by the key rule).
    EXPECT_EQ(parse_action_id("lorvek.marker." + std::string(114, 'a')).error(),
              "'" + std::string(114, 'a') + "' is not a marker type key");
}

// Leaving out accel or label gives none, which is a different input from a blank string.
// validate_bindings turns the second into the first; the tests of grabs hand these bindings to
// apply_hotkey_bindings without that step.
HotkeyBinding binding(std::string action, std::optional<std::string> accel = {}, std::optional<std::string> label = {}) {
    return {std::move(action), std::move(accel), std::move(label)};
}

// The ids differ but the accelerators repeat after 24: i = 0 and i = 24 both give Ctrl+F1.
// Duplicates are judged by action id, so 64 of these pass and 65 fail on the count alone.
std::vector<HotkeyBinding> markers(int n) {
    std::vector<HotkeyBinding> out;
    for (int i = 0; i < n; ++i) out.push_back(binding("lorvek.marker.m" + std::to_string(i), "Ctrl+F" + std::to_string(i % 24 + 1)));
    return out;
}

TEST(Bindings, ValidationTable) {
    std::string e64;
    // In UTF-8 é takes two bytes, so this label is 128 bytes but 64 characters. It is accepted and
    // one more é is refused, so the limit counts characters and not bytes.
    for (int i = 0; i < 64; ++i) e64 += "é";
    struct Case {
        const char* name;
        std::vector<HotkeyBinding> input;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"64 bindings", markers(64), ""},
        {"65 bindings", markers(65), "at most 64 hotkeys"},
        {"65 bad bindings: count first", std::vector<HotkeyBinding>(65, binding("bad")), "at most 64 hotkeys"},
        {"empty list", {}, ""},
        {"duplicate id", {binding("lorvek.stop", "F1"), binding("lorvek.stop")}, "lorvek.stop is listed twice"},
        {"bad id before its accelerator", {binding("lorvek.bogus", "Nope")}, "unknown action 'lorvek.bogus'"},
        {"unknown key in third", {binding("lorvek.stop", "F1"), binding("lorvek.save-buffer", "F2"),
                                 binding("lorvek.segment.start", "Ctrl+Bogus")},
         "'Ctrl+Bogus' is not a key: \"Bogus\" is not recognised as a valid key for a hotkey"},
        {"accelerator is trimmed before the message", {binding("lorvek.stop", "  Ctrl++A ")},
         "'Ctrl++A' is not a key: Found empty token while parsing hotkey: Ctrl++A"},
        {"label of 64 é", {binding("lorvek.stop", {}, e64)}, ""},
        {"label of 65 é", {binding("lorvek.stop", {}, e64 + "é")}, "a key label is at most 64 characters"},
        {"label of 65 ascii", {binding("lorvek.stop", {}, std::string(65, 'x'))}, "a key label is at most 64 characters"},
        {"label trimmed before counting", {binding("lorvek.stop", {}, "  " + std::string(64, 'x') + "\u3000")}, ""},
        {"same accelerator twice is allowed", {binding("lorvek.stop", "F1"), binding("lorvek.save-buffer", "F1")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = validate_bindings(c.input);
        // The conditional keeps an accepted row from calling error() on a result that holds a
        // value; the text <accepted> then fails the comparison.
        if (c.error.empty())
            EXPECT_TRUE(got.has_value()) << got.error();
        else
            EXPECT_EQ(got.has_value() ? std::string("<accepted>") : got.error(), c.error);
    }
}

TEST(Bindings, StoredFormIsTrimmedAndBlanksBecomeNone) {
    auto got = validate_bindings({binding("lorvek.stop", " \tCtrl+Alt+K\n", "  Pull  "), binding("lorvek.save-buffer", "   ", " ")});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)[0], binding("lorvek.stop", "Ctrl+Alt+K", "Pull"));
    EXPECT_EQ((*got)[1], binding("lorvek.save-buffer"));
    // The compact text pins the key order and shows that a missing accelerator or label is written
    // as null, not left out.
    EXPECT_EQ(json::write_compact(json::Value(*got)).value(),
              R"([{"action":"lorvek.stop","accelerator":"Ctrl+Alt+K","label":"Pull"},)"
              R"({"action":"lorvek.save-buffer","accelerator":null,"label":null}])");
}

struct Event {
    std::string name;
    json::Value payload;
};

// A key press travels from XTest through the X server to a grab held by shortcuts, then to
// on_hotkey_pressed, which emits through sink into events. Members are built in the order declared
// and destroyed in reverse, so the X session exists before the keyboard and outlasts the shortcuts
// opened on it.
class HotkeyPresses : public ::testing::Test {
protected:
    void SetUp() override {
        shortcuts = lorvek::platform::open_global_shortcuts("x11");
        // Without working grabs no press could arrive. A fatal failure in SetUp makes GoogleTest
        // skip the test body, so no test goes on to wait for events that cannot come.
        ASSERT_TRUE(shortcuts->grabs_keys());
        shortcuts->set_handler([this](const lorvek::platform::Shortcut& s, lorvek::platform::ShortcutState st) {
            on_hotkey_pressed(state, sink, s, st);
        });
    }

    // Runs the main loop until `count` events or the time limit.
    void pump(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        // The loop ends early once enough events are in. To show that nothing more comes, a test
        // asks for one event too many with a short limit, waits out the full time and then checks
        // the exact count.
        lorvek::testing::run_shortcut_loop(*shortcuts, [&] { return events.size() >= count; }, limit);
    }

    lorvek::testing::XvfbSession xvfb;
    lorvek::testing::XTestKeyboard keyboard;
    HotkeyState state;
    std::unique_ptr<lorvek::platform::GlobalShortcuts> shortcuts;
    std::vector<Event> events;
    lorvek::ipc::Events sink{[this](std::string_view name, const json::Value& payload) {
        events.push_back({std::string(name), payload});
    }};
};

TEST_F(HotkeyPresses, APressGivesOneEventWithItsTime) {
    prepare_hotkey_state(state);
    // The second binding has no accelerator. It takes no grab and does not count as failed, which
    // is why the failed list at the end is empty.
    apply_hotkey_bindings(state, *shortcuts, {binding("lorvek.marker.death", "Ctrl+Alt+K"), binding("lorvek.stop")});
    EXPECT_TRUE(hotkey_status(state, *shortcuts, "x11")["last_action_at_ms"].is_null());

    auto before = wall_clock_ms();
    keyboard.tap({"Control_L", "Alt_L", "k"});
    pump(2, std::chrono::milliseconds(500));  // the release must not add a second event
    auto after = wall_clock_ms();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "hotkey-action");
    EXPECT_EQ(events[0].payload["action"], "lorvek.marker.death");
    auto at = events[0].payload["pressed_at_ms"].get<std::uint64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(json::write_compact(events[0].payload).value(),
              R"({"action":"lorvek.marker.death","pressed_at_ms":)" + std::to_string(at) + "}");

    auto status = hotkey_status(state, *shortcuts, "x11");
    EXPECT_GE(status["last_action_at_ms"].get<std::uint64_t>(), at);
    EXPECT_EQ(status["failed"], json::Value::array());
}

TEST_F(HotkeyPresses, AHeldCombinationBecomesAFailureAndTheRestStillWork) {
    auto other = lorvek::platform::open_global_shortcuts("x11");
    // X11 gives a key combination to one client at a time, so holding it here makes the grab asked
    // for next fail.
    ASSERT_TRUE(other->register_shortcut(*lorvek::platform::parse_accelerator("Ctrl+Alt+K")).has_value());

    // Four cases at once: a combination held elsewhere, a free one, the same one again in lower
    // case, and an id that validate_bindings would refuse. The failed list names the first alone,
    // so a repeated combination goes unreported and ids are passed on unchecked.
    apply_hotkey_bindings(state, *shortcuts,
                          {binding("lorvek.marker.death", "Ctrl+Alt+K"), binding("lorvek.save-buffer", "Shift+F5"),
                           binding("lorvek.stop", "shift+f5"), binding("lorvek.not-checked-here", "Pause")});
    auto status = hotkey_status(state, *shortcuts, "x11");
    EXPECT_EQ(json::write_compact(status["failed"]).value(),
              R"([{"action":"lorvek.marker.death","accelerator":"Ctrl+Alt+K",)"
              R"("error":"Ctrl+Alt+K is already taken by another program"}])");

    keyboard.tap({"Shift_L", "F5"});
    keyboard.tap({"Pause"});
    pump(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["action"], "lorvek.save-buffer");  // the first binding of a combination wins
    EXPECT_EQ(events[1].payload["action"], "lorvek.not-checked-here");
}

TEST_F(HotkeyPresses, RemovingABindingReleasesItsGrab) {
    apply_hotkey_bindings(state, *shortcuts, {binding("lorvek.stop", "Ctrl+Alt+K"), binding("lorvek.save-buffer", "F7")});
    // A call takes the whole wanted list, not a change to it. Ctrl+Alt+K is missing from this
    // second list and is let go, while F7 is in both and keeps working.
    apply_hotkey_bindings(state, *shortcuts, {binding("lorvek.save-buffer", "F7")});

    keyboard.tap({"Control_L", "Alt_L", "k"});
    keyboard.tap({"F7"});
    pump(2, std::chrono::milliseconds(600));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["action"], "lorvek.save-buffer");
    // Another program can now take the combination we let go.
    auto other = lorvek::platform::open_global_shortcuts("x11");
    EXPECT_TRUE(other->register_shortcut(*lorvek::platform::parse_accelerator("Ctrl+Alt+K")).has_value());

    apply_hotkey_bindings(state, *shortcuts, {});
    EXPECT_TRUE(other->register_shortcut(*lorvek::platform::parse_accelerator("F7")).has_value());
    EXPECT_TRUE(state.shortcuts.snapshot()->empty());
}

TEST(HotkeyStatus, WaylandGrabsNothingAndListsEveryBoundKeyAsFailed) {
    HotkeyState state;
    auto shortcuts = lorvek::platform::open_global_shortcuts("wayland");
    // The binding without a key is not reported, so failed has one entry for two bindings.
    apply_hotkey_bindings(state, *shortcuts, {binding("lorvek.stop", "F1"), binding("lorvek.save-buffer")});
    auto status = hotkey_status(state, *shortcuts, "wayland");
    EXPECT_EQ(status["session_type"], "wayland");
    EXPECT_EQ(status["grabs_keys"], false);
    ASSERT_EQ(status["failed"].size(), 1u);
    EXPECT_EQ(status["failed"][0]["action"], "lorvek.stop");
    EXPECT_NE(status["failed"][0]["error"].get<std::string>().find("X11 session"), std::string::npos);
}

TEST(HotkeyStatus, CompositorFromTheEnvironment) {
    using lorvek::platform::compositor_from_env;
    using O = std::optional<std::string>;
    struct Case {
        O hyprland, swaysock, desktop;
        O expected;
    };
    // Blank values count as unset. A Hyprland signature wins over the desktop name, and so does a
    // sway socket; otherwise a name from the colon separated list is taken in lower case. That is
    // not simply the first entry: ubuntu:GNOME gives gnome and a blank entry is passed over, yet
    // Budgie:XFCE gives budgie.
    const std::vector<Case> cases = {
        {{}, {}, {}, {}},
        {" \t", " ", "", {}},
        {"abc_123", {}, "KDE", "hyprland"},
        {{}, "/run/user/0/sway-ipc.0.123.sock", "GNOME", "sway"},
        {{}, {}, "KDE", "kde"},
        {{}, {}, "ubuntu:GNOME", "gnome"},
        {{}, {}, "X-Cinnamon", "x-cinnamon"},
        {{}, {}, " :Hyprland", "hyprland"},
        {{}, {}, "Budgie:XFCE", "budgie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop.value_or("-"));
        EXPECT_EQ(compositor_from_env(c.hyprland, c.swaysock, c.desktop), c.expected);
    }
}

TEST(HotkeyStatus, FieldOrder) {
    HotkeyState state;
    auto shortcuts = lorvek::platform::unavailable_global_shortcuts("none");
    // Cleared so that a value from the machine running the test cannot name the compositor instead
    // of SWAYSOCK.
    lorvek::testing::ScopedEnv hypr{"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt};
    lorvek::testing::ScopedEnv sway{"SWAYSOCK", "/run/sway.sock"};
    EXPECT_EQ(json::write_compact(hotkey_status(state, *shortcuts, "x11")).value(),
              R"({"session_type":"x11","compositor":"sway","grabs_keys":false,"socket_path":null,)"
              R"("last_action_at_ms":null,"cli":null,"failed":[]})");
}

TEST(HotkeyStatus, ActionCommandIsQuotedForTheShell) {
    EXPECT_EQ(action_command("/usr/bin/lorvek_desktop"), "/usr/bin/lorvek_desktop --action");
    // Inside single quotes the shell expands nothing, so $HOME and ; stay literal in the last
    // case. A quote in the path closes the string, adds an escaped quote and opens the string
    // again.
    EXPECT_EQ(action_command("/home/a b/Lorvek's.AppImage"), "'/home/a b/Lorvek'\\''s.AppImage' --action");
    EXPECT_EQ(action_command("/opt/$HOME;x"), "'/opt/$HOME;x' --action");
}

// On Wayland the desktop binds the keys: nothing is grabbed, nothing reported failed, and an action
// on the socket is emitted as a key press is.
TEST(HotkeyFacilityOnWayland, SocketActionsAreKeyPresses) {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array. The
    // directory and both variables have to be in place before make_hotkey_facility runs, as the
    // session type and the socket path come from them.
    char tmpl[] = "/tmp/lorvek-hotkeys-XXXXXX";
    std::string runtime = ::mkdtemp(tmpl);
    lorvek::testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime};
    lorvek::testing::ScopedEnv session{"XDG_SESSION_TYPE", "wayland"};
    HotkeyState state;
    std::vector<json::Value> events;
    lorvek::ipc::Events sink{[&](std::string_view name, const json::Value& payload) {
        if (name == "hotkey-action") events.push_back(payload);
    }};
    auto facility = make_hotkey_facility(state, sink);
    ASSERT_NE(facility->actions, nullptr);
    apply_hotkey_bindings(state, *facility->shortcuts, {binding("lorvek.stop", "Ctrl+F1")});
    prepare_hotkey_state(state, action_command("/usr/bin/lorvek_desktop"));
    auto status = hotkey_status(state, *facility->shortcuts, facility->session_type, facility->actions->path());
    EXPECT_EQ(status["session_type"], "wayland");
    EXPECT_EQ(status["grabs_keys"], false);
    EXPECT_EQ(status["socket_path"], runtime + "/lorvek/actions.sock");
    EXPECT_EQ(status["cli"], "/usr/bin/lorvek_desktop --action");
    EXPECT_EQ(status["failed"], json::Value::array());
    EXPECT_TRUE(status["last_action_at_ms"].is_null());

    auto& socket = *facility->actions;
    auto send = [&](const std::string& action) {
        // send_action waits for an answer that dispatch() produces on this thread, so it must run
        // on another one; called from here, it would wait until its time limit.
        auto sent = std::async(std::launch::async, [&] {
            return lorvek::platform::send_action(socket.path(), action, std::chrono::seconds(10));
        });
        // Longer than the client's 10 s, so a socket that gives no answer ends in the client's own
        // error, which get() returns. Polling in 50 ms steps lets the loop notice that the client
        // has finished.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < end) {
            pollfd p{socket.poll_fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) socket.dispatch();
        }
        return sent.get();
    };
    auto before = wall_clock_ms();
    ASSERT_TRUE(send("lorvek.marker.death").has_value());
    auto unknown = send("lorvek.nope");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "unknown action 'lorvek.nope'");
    // Two actions were sent and one event came: a refused id gets its reason back over the socket
    // and emits nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["action"], "lorvek.marker.death");
    EXPECT_GE(events[0]["pressed_at_ms"].get<std::uint64_t>(), before);
    auto after = hotkey_status(state, *facility->shortcuts, facility->session_type, socket.path());
    EXPECT_GE(after["last_action_at_ms"].get<std::uint64_t>(), events[0]["pressed_at_ms"].get<std::uint64_t>());
    // The facility owns the socket inside this directory, so it goes first; the reference named
    // socket must not be used after this.
    facility.reset();
    std::filesystem::remove_all(runtime);
}

}  // namespace
