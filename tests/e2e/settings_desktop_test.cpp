// The settings screen against the desktop around it, in the real window: the game-state file on the
// X clipboard, the GTK folder dialog's pick as the recordings root, and hotkeys captured in the pane,
// grabbed on the X server and fired by a key press, with a key another client holds reported.
#include "support/file_chooser.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"
#include "support/xtest_keyboard.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::wait_for_media;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Clicks the first button whose text or accessible name is the given text, once it is enabled.
using lorvek::testing::page::kClick;
using lorvek::testing::page::kLocalDatabase;
using lorvek::testing::page::set_recording_defaults;

using lorvek::testing::page::kWaitForTextWithin;

// A real click through the driver (a user gesture, which the clipboard and focus follow), on the
// first element matching `css`.
void real_click(lt::WebDriverSession& driver, const std::string& css) {
    const json el = driver.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    driver.command("POST", "/element/" + el.begin().value().get<std::string>() + "/click");
}

// Turns the local group into a Counter-Strike 2 group, as the service would list one, and loads
// the settings page afresh so local mode reads it back.
const std::string kMakeCs2Group = std::string(kLocalDatabase) + R"(
    const data = await localDbRead();
    const cs2 = structuredClone(data.games.find((g) => g.key === 'generic'));
    Object.assign(cs2, { key: 'cs2', display_name: 'Counter-Strike 2' });
    Object.assign(cs2.vocabulary, { session: 'match', session_plural: 'matches', segment: 'round', segment_plural: 'rounds' });
    cs2.capabilities.event_sources = ['gsi'];
    data.games.push(cs2);
    for (const g of data.groups) Object.assign(g, { game_key: 'cs2', game: structuredClone(cs2) });
    await localDbWrite(data);
    return location.origin;)";

}  // namespace

TEST(SettingsDesktop, Cs2ConfigCopiedToTheClipboardIsTheGameStateFile) {
    lt::XvfbSession xvfb(1280, 800);
    lt::TempDir home;
    lt::use_private_home(home.path());
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    const json origin = driver.run(kMakeCs2Group);
    ASSERT_TRUE(origin.is_string()) << origin.dump();
    driver.command("POST", "/url", {{"url", origin.get<std::string>() + "/settings"}});
    ASSERT_EQ(driver.run(kClick, json::array({"RRecording", "nav[aria-label='Settings sections']"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=recording]", "Copy file contents"})), true);

    real_click(driver, "[data-pane=recording] [data-testid=gsi-copy]");
    EXPECT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=recording] [data-testid=gsi-copy]", "Copied"})), true);

    const std::string expected =
        "\"Lorvek\"\n"
        "{\n"
        "\t\"uri\"       \"http://127.0.0.1:37019\"\n"
        "\t\"timeout\"   \"5.0\"\n"
        "\t\"buffer\"    \"0.1\"\n"
        "\t\"throttle\"  \"0.5\"\n"
        "\t\"heartbeat\" \"30.0\"\n"
        "\t\"data\"\n"
        "\t{\n"
        "\t\t\"provider\"  \"1\"\n"
        "\t\t\"map\"       \"1\"\n"
        "\t\t\"round\"     \"1\"\n"
        "\t\t\"player_id\" \"1\"\n"
        "\t}\n"
        "}\n";
    // Another X client reads the clipboard, as a text editor pasting it would.
    EXPECT_EQ(lt::run_capture("timeout 20 xclip -o -selection clipboard"), expected);
}

namespace {

// Presses a chord in the focused page through the driver (keys as WebDriver key codes).
void press_in_page(lt::WebDriverSession& driver, const std::vector<std::string>& keys) {
    json steps = json::array();
    for (const auto& k : keys) steps.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) steps.push_back({{"type", "keyUp"}, {"value", *it}});
    driver.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}});
    driver.command("DELETE", "/actions");
}

// Binds `label`'s action in the Hotkeys pane by pressing the chord while its field captures.
void capture_key(lt::WebDriverSession& driver, const std::string& label, const std::vector<std::string>& keys,
                 const std::string& shown) {
    real_click(driver, "[data-pane=hotkeys] button[aria-label=\"Press to bind a key to " + label + "\"]");
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 300; i++) {
            if (document.activeElement?.getAttribute('aria-label') === `Press the keys for ${arguments[0]}`) return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.activeElement?.outerHTML ?? null;)", json::array({label})), true);
    press_in_page(driver, keys);
    const std::string box = "[data-pane=hotkeys] button[aria-label$=\": change the key for " + label + "\"]";
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({box, shown})), true) << label;
}

const std::string kControl = "\xEE\x80\x89";  // U+E009
const std::string kF7 = "\xEE\x80\xB7";       // U+E037
const std::string kF8 = "\xEE\x80\xB8";       // U+E038

}  // namespace

TEST(SettingsDesktop, CapturedHotkeysAreStoredAndFireAndAHeldKeyIsReported) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());

    // Another program on the display already holds Ctrl+F7.
    Display* holder = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(holder, nullptr);
    struct CloseDisplay {
        Display* d;
        ~CloseDisplay() { XCloseDisplay(d); }
    } close_holder{holder};
    XGrabKey(holder, XKeysymToKeycode(holder, XStringToKeysym("F7")), ControlMask, DefaultRootWindow(holder), True,
             GrabModeAsync, GrabModeAsync);
    XSync(holder, False);

    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"captureCursor", false}});
    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    ASSERT_EQ(driver.run(kClick, json::array({"KHotkeys", "nav[aria-label='Settings sections']"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=hotkeys]", "Keys that work in game"})), true);

    capture_key(driver, "Stop recording", {kControl, kF8}, "F8");
    if (HasFatalFailure()) return;
    capture_key(driver, "Save buffer", {kControl, kF7}, "F7");
    if (HasFatalFailure()) return;
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "Unsaved changes"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Save changes", "[data-testid=save-bar]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "All changes saved"})), true);

    fs::path stored;
    for (auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.path().filename() == "settings.json") stored = e.path();
    ASSERT_FALSE(stored.empty());
    const json settings = json::parse(lt::read_file_or_empty(stored.string()));
    json keys = json::object();
    for (const auto& b : settings["hotkeys"]) keys[b["action"].get<std::string>()] = b["accelerator"];
    EXPECT_EQ(keys, (json{{"lorvek.stop", "Ctrl+F8"}, {"lorvek.save-buffer", "Ctrl+F7"}})) << settings.dump();

    // The held key is named in its row; the other one is not.
    EXPECT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-pane=hotkeys]", "Lorvek could not grab this key"})), true);
    const json notes = driver.run(R"(
        return [...document.querySelectorAll('[data-pane=hotkeys] *')]
            .filter((e) => e.children.length === 0 && e.textContent.includes('could not grab')).length;)");
    EXPECT_EQ(notes, 1);

    // Ctrl+F8 pressed on the keyboard, with the page not involved, stops the recording.
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Recording"})), true);
    const json status = driver.run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_TRUE(status["session_dir"].is_string()) << status.dump();
    ASSERT_TRUE(wait_for_media(status["session_dir"].get<std::string>() + "/capture.mp4", 1.0));
    lt::XTestKeyboard keyboard;
    keyboard.tap({"Control_L", "F8"});
    EXPECT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=prompt-file]", "capture.mp4"})), true)
        << driver.run("return await window.__lorvek.invoke('get_hotkey_status');").dump();
}

TEST(SettingsDesktop, FolderPickedInTheDialogBecomesTheRecordingsRoot) {
    lt::XvfbSession xvfb(1280, 800);
    lt::PulseSession pulse;
    lt::TempDir home;
    lt::use_private_home(home.path());
    const std::string root = home.path() + "/raid clips";
    fs::create_directories(root);
    lt::WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    set_recording_defaults(driver, json{{"bufferMode", false}, {"encoder", "cpu"}, {"captureCursor", false}});
    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "All changes saved"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Browse…", "[data-pane=video]"})), true);
    // The chooser opens on "Recent", where a typed folder is not taken: go to the home folder first.
    lt::pick_in_file_chooser("Select output folder for recordings", root, "alt+Home");
    if (HasFatalFailure()) return;
    ASSERT_EQ(driver.run(R"(
        for (let i = 0; i < 300; i++) {
            if (document.querySelector('[data-pane=video] input[aria-label="Output folder"]')?.value === arguments[0]) return true;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-pane=video] input[aria-label="Output folder"]')?.value ?? null;)",
                         json::array({root})),
              true);
    ASSERT_EQ(driver.run(kClick, json::array({"Save changes", "[data-testid=save-bar]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=save-bar]", "All changes saved"})), true);
    const json stored = driver.run("return JSON.parse(localStorage.getItem('lorvek:recording-defaults'));");
    EXPECT_EQ(stored["outputDir"], root) << stored.dump();

    // The back end remembers the pick beside its settings, so the root holds in a later run too.
    fs::path picks;
    for (auto& e : fs::recursive_directory_iterator(home.path()))
        if (e.path().filename() == "picked-folders.json") picks = e.path();
    ASSERT_FALSE(picks.empty());
    EXPECT_NE(lt::read_file_or_empty(picks.string()).find(json(root).dump()), std::string::npos)
        << lt::read_file_or_empty(picks.string());

    // The next recording is written under the picked folder.
    ASSERT_EQ(driver.run(kClick, json::array({"Record", "[data-testid=sidebar]"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Start recording", "[data-testid=recording-picker]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=hud-label]", "Recording"})), true);
    const json status = driver.run("return await window.__lorvek.invoke('get_recording_status');");
    ASSERT_TRUE(status["session_dir"].is_string()) << status.dump();
    const fs::path session = status["session_dir"].get<std::string>();
    EXPECT_EQ(session.parent_path(), fs::path(root)) << session;
    ASSERT_TRUE(wait_for_media((session / "capture.mp4").string(), 1.0));
    ASSERT_EQ(driver.run(kClick, json::array({"Stop recording", "[data-testid=recording-hud]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=prompt-file]", "capture.mp4"})), true);
    EXPECT_TRUE(fs::exists(session / "capture.mp4"));
}
