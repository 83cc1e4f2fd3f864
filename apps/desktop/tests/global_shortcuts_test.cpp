// The accelerator grammar, and real key grabs on a private X server driven by XTest key presses.
#include "platform/global_shortcuts.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/xtest_keyboard.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lorvek::platform;

namespace {

// One row of the table: a null canonical picks the failure branch. There error_part is searched
// for as a substring, so its default of an empty string would accept whatever message came back.
// Rows that parse leave it unused.
struct ParseCase {
    const char* text;
    const char* canonical;  // nullptr: the parse must fail
    const char* error_part = "";
};

TEST(Accelerator, ParsesTheFormsTheInterfaceWritesAndRefusesTheRest) {
    // The good rows pin the canonical form: modifiers come out as Ctrl, Alt, Shift, Super whatever
    // order they went in, spaces around the plus and letter case don't matter, and a repeated
    // modifier counts once. So "Shift + Alt + K" becomes "Alt+Shift+K". Among the refused rows,
    // F0, F25 and F01 fix the range at 1 to 24 with no leading zero.
    const std::vector<ParseCase> cases = {
        {"K", "K"},
        {"Ctrl+Alt+Shift+Super+F24", "Ctrl+Alt+Shift+Super+F24"},
        {"Shift + Alt + K", "Alt+Shift+K"},
        {"ctrl+numpad7", "Ctrl+Numpad7"},
        {"Alt+0", "Alt+0"},
        {"F1", "F1"},
        {"Ctrl+PageDown", "Ctrl+PageDown"},
        {"MediaTrackPrevious", "MediaTrackPrevious"},
        {"Ctrl+NumpadEnter", "Ctrl+NumpadEnter"},
        {"Super+Backquote", "Super+Backquote"},
        {"CommandOrControl+KeyS", "Ctrl+S"},
        {"Ctrl+Ctrl+A", "Ctrl+A"},
        {"Ctrl+", nullptr, "Found empty token while parsing hotkey: Ctrl+"},
        {"", nullptr, "Found empty token while parsing hotkey: "},
        {"Ctrl++A", nullptr, "Found empty token while parsing hotkey: Ctrl++A"},
        {"A+Ctrl", nullptr, "Invalid hotkey format: \"A+Ctrl\", a hotkey should have the modifiers first"},
        {"Ctrl+A+B", nullptr, "Invalid hotkey format: \"Ctrl+A+B\""},
        {"Ctrl+Shift", nullptr, "Invalid hotkey format"},
        {"Ctrl+Foo", nullptr, "\"Foo\" is not recognised as a valid key for a hotkey"},
        {"Hyper+A", nullptr, "\"Hyper\" is not recognised"},
        {"F25", nullptr, "\"F25\" is not recognised"},
        {"F0", nullptr, "\"F0\" is not recognised"},
        {"F01", nullptr, "\"F01\" is not recognised"},
        {"Numpad10", nullptr, "\"Numpad10\" is not recognised"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_accelerator(c.text);
        if (c.canonical != nullptr) {
            // The check has to end the test here, because text() on the next line may only be
            // reached through a parse that succeeded. A row with the wrong outcome therefore also
            // keeps the rows after it from running.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->text(), c.canonical);
        } else {
            ASSERT_FALSE(parsed.has_value()) << parsed->text();
            // A part of the message is enough: the "Ctrl+Shift" row asks just for the "Invalid
            // hotkey format" beginning, while others spell out the token that was refused.
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
        }
    }
}

// The lists below give 26 letters, 10 digits, 10 numpad digits, 24 function keys and 44 named
// keys. That is 114 names, each tried under three prefixes, so 342 identifiers are compared. A key
// added to the grammar is covered here only once its name is added too.
TEST(Accelerator, EveryKeyNameRoundTripsAndIdentifiersAreDistinct) {
    std::vector<std::string> names;
    for (char c = 'A'; c <= 'Z'; ++c) names.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c);
    for (int i = 0; i <= 9; ++i) names.push_back("Numpad" + std::to_string(i));
    for (int i = 1; i <= 24; ++i) names.push_back("F" + std::to_string(i));
    for (const char* n : {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Pause", "Comma", "Equal",
                          "Minus", "Period", "Quote", "Semicolon", "Slash", "Backspace", "Enter", "Space", "Tab",
                          "Delete", "End", "Home", "Insert", "PageDown", "PageUp", "PrintScreen", "ScrollLock",
                          "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock", "NumpadAdd",
                          "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadMultiply",
                          "NumpadSubtract", "Escape", "AudioVolumeDown", "AudioVolumeUp", "AudioVolumeMute",
                          "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"})
        names.emplace_back(n);
    std::vector<std::uint32_t> ids;
    for (const auto& name : names) {
        // The prefixes are already in canonical order, as the text must come back exactly as
        // given. "Shift+Ctrl+" would parse but come back reordered and fail the comparison.
        for (const char* mods : {"", "Ctrl+Alt+Shift+Super+", "Shift+"}) {
            auto parsed = parse_accelerator(std::string(mods) + name);
            ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error();
            EXPECT_EQ(parsed->text(), std::string(mods) + name);
            ids.push_back(parsed->id());
        }
    }
    // Sorting puts equal identifiers side by side, so a single pass over neighbours finds a clash
    // between any two combinations.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // The identifier belongs to the combination and not to its spelling: order and letter case
    // leave it unchanged.
    EXPECT_EQ(parse_accelerator("ctrl+alt+k")->id(), parse_accelerator("Alt+Ctrl+K")->id());
}

TEST(SessionType, FromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* wayland;
        const char* display;
        const char* expected;
    };
    // A session type of x11 or wayland decides by itself, even with a display set that could
    // suggest otherwise. With "tty" or no type, the display variables decide: WAYLAND_DISPLAY
    // gives wayland and DISPLAY gives x11. An empty DISPLAY counts as none, and a type that is not
    // known, such as "mir", is passed through.
    for (const auto& c : std::vector<Case>{{"x11", nullptr, ":0", "x11"},
                                           {"wayland", "wayland-0", ":1", "wayland"},
                                           {"tty", nullptr, ":0", "x11"},
                                           {"tty", "wayland-1", nullptr, "wayland"},
                                           {nullptr, nullptr, ":0", "x11"},
                                           {"tty", nullptr, nullptr, "tty"},
                                           // One rule with the capture sources' answer: nothing known is "unknown".
                                           {nullptr, nullptr, "", "unknown"},
                                           {" Wayland ", nullptr, nullptr, "wayland"},
                                           {"mir", nullptr, nullptr, "mir"}}) {
        // Every row covers all three variables, so the session the tests happen to run in cannot
        // decide an answer.
        lorvek::testing::ScopedEnv xdg("XDG_SESSION_TYPE", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
        lorvek::testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
        lorvek::testing::ScopedEnv display("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
        EXPECT_EQ(session_type_from_env(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.wayland ? c.wayland : "-") << " " << (c.display ? c.display : "-");
    }
}

TEST(SessionType, WaylandGrabsNothingAndSaysSo) {
    auto shortcuts = open_global_shortcuts("wayland");
    EXPECT_FALSE(shortcuts->grabs_keys());
    // poll() skips a negative descriptor, so a caller can put this value in its poll set without a
    // special case.
    EXPECT_EQ(shortcuts->poll_fd(), -1);
    auto registered = shortcuts->register_shortcut(*parse_accelerator("Ctrl+K"));
    // The refusal comes as an error value from a usable object, and its text must name both the
    // session that is needed and the one that was found.
    ASSERT_FALSE(registered.has_value());
    EXPECT_NE(registered.error().find("X11 session"), std::string::npos);
    EXPECT_NE(registered.error().find("wayland"), std::string::npos);
}

struct Seen {
    std::uint32_t id;
    ShortcutState state;
};

// Runs the facility's loop until `count` reports have arrived or the time is up.
void pump(GlobalShortcuts& shortcuts, const std::vector<Seen>& seen, std::size_t count,
          std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    // Running out of time is not reported, so callers check the size of seen afterwards. The count
    // is the total since the test began, not the number of new reports.
    lorvek::testing::run_shortcut_loop(shortcuts, [&] { return seen.size() >= count; }, limit);
}

class X11Shortcuts : public ::testing::Test {
protected:
    // Members are built in order and destroyed in reverse, so the server is up before the keyboard
    // is made and outlives it. Each test gets a fresh fixture, so grabs and lock keys left on do
    // not carry over.
    lorvek::testing::XvfbSession xvfb;
    lorvek::testing::XTestKeyboard keyboard;
};

TEST_F(X11Shortcuts, PressAndReleaseAreReportedWhateverTheLockKeys) {
    auto shortcuts = open_global_shortcuts("x11");
    ASSERT_TRUE(shortcuts->grabs_keys());
    std::vector<Seen> seen;
    shortcuts->set_handler([&](const Shortcut& s, ShortcutState st) { seen.push_back({s.id(), st}); });
    auto combo = *parse_accelerator("Ctrl+Alt+K");
    ASSERT_TRUE(shortcuts->register_shortcut(combo).has_value());

    keyboard.tap({"Control_L", "Alt_L", "k"});
    // One tap gives two reports, the press and then the release, which is why the expected totals
    // go 2, 4, 6.
    pump(*shortcuts, seen, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, combo.id());
    EXPECT_EQ(seen[0].state, ShortcutState::Pressed);
    EXPECT_EQ(seen[1].state, ShortcutState::Released);

    // Other modifiers make another combination, which is not ours.
    keyboard.tap({"Control_L", "Shift_L", "Alt_L", "k"});
    keyboard.tap({"k"});
    // Two reports are already there, so asking for a third waits out the 300 ms unless an unwanted
    // one arrives.
    pump(*shortcuts, seen, 3, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.size(), 2u);

    // Num Lock on, then Caps Lock on as well: the combination still works.
    keyboard.tap({"Num_Lock"});
    // X counts the lock keys among the modifiers, and a key grab matches its modifiers exactly, so
    // a grab for Ctrl+Alt alone would miss this press.
    keyboard.tap({"Control_L", "Alt_L", "k"});
    pump(*shortcuts, seen, 4);
    keyboard.tap({"Caps_Lock"});
    // Num Lock is still on from the earlier tap, so this press carries both locks at once. Its
    // reports are seen[4] and seen[5].
    keyboard.tap({"Control_L", "Alt_L", "k"});
    pump(*shortcuts, seen, 6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2].state, ShortcutState::Pressed);
    EXPECT_EQ(seen[4].id, combo.id());
}

TEST_F(X11Shortcuts, ACombinationHeldByAnotherClientIsRefusedAndOthersStillWork) {
    // This one must stay open through the test: X refuses a grab only while a different client
    // holds the same combination.
    auto other = open_global_shortcuts("x11");
    ASSERT_TRUE(other->register_shortcut(*parse_accelerator("Ctrl+Alt+K")).has_value());

    auto shortcuts = open_global_shortcuts("x11");
    std::vector<Seen> seen;
    shortcuts->set_handler([&](const Shortcut& s, ShortcutState st) { seen.push_back({s.id(), st}); });
    auto refused = shortcuts->register_shortcut(*parse_accelerator("Ctrl+Alt+K"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Ctrl+Alt+K is already taken by another program");

    auto f5 = *parse_accelerator("Shift+F5");
    ASSERT_TRUE(shortcuts->register_shortcut(f5).has_value());
    keyboard.tap({"Shift_L", "F5"});
    pump(*shortcuts, seen, 2);
    // The total starts from zero here, since the refused combination was never pressed.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, f5.id());

    // The failed registration left nothing behind: once the other client lets go, the key is free.
    ASSERT_TRUE(other->unregister_all().has_value());
    EXPECT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Ctrl+Alt+K")).has_value());
}

TEST_F(X11Shortcuts, ReleasingAllLetsTheKeysGo) {
    auto shortcuts = open_global_shortcuts("x11");
    std::vector<Seen> seen;
    shortcuts->set_handler([&](const Shortcut& s, ShortcutState st) { seen.push_back({s.id(), st}); });
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Ctrl+Numpad1")).has_value());
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Pause")).has_value());
    ASSERT_TRUE(shortcuts->unregister_all().has_value());

    keyboard.tap({"Pause"});
    pump(*shortcuts, seen, 1, std::chrono::milliseconds(300));
    EXPECT_TRUE(seen.empty());

    // Silence alone would not show that the server let go of the keys, as reports could simply be
    // dropped on the way. A second client getting both combinations does, and it is the only check
    // on Ctrl+Numpad1, which is not pressed.
    auto other = open_global_shortcuts("x11");
    EXPECT_TRUE(other->register_shortcut(*parse_accelerator("Ctrl+Numpad1")).has_value());
    EXPECT_TRUE(other->register_shortcut(*parse_accelerator("Pause")).has_value());
}

// F24 is valid in the grammar, so parsing succeeds and the refusal comes from registration, which
// depends on the keyboard map of the running server.
TEST_F(X11Shortcuts, AKeyTheKeyboardLacksIsRefused) {
    auto shortcuts = open_global_shortcuts("x11");
    // The default test keyboard has no key for F24.
    auto refused = shortcuts->register_shortcut(*parse_accelerator("F24"));
    // The test starts its own X server, whose keyboard map it knows: F24 there is a setup fault.
    if (refused.has_value()) FAIL() << "this keyboard map has F24";
    EXPECT_EQ(refused.error(), "F24 is not a key on this keyboard");
}

}  // namespace
