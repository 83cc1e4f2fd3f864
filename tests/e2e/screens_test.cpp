// The desktop screens in the real program under a private Xvfb with a window manager, driven
// through WebKitWebDriver: the sign-in screen at start, "Continue locally" past the route guard,
// and the title bar's window buttons. Screenshots go to the test artifacts.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Maximise and minimise are requests to the window manager; without one nothing changes.
pid_t start_window_manager(const std::string& log) {
    const pid_t pid = lorvek::testing::spawn_logged({"openbox", "--sm-disable"}, log);
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < bound;) {
        try {
            if (lorvek::testing::run_capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                std::string::npos)
                return pid;
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lorvek::testing::stop_process(pid);
    throw std::runtime_error("the window manager did not start");
}

class ScreensTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new XvfbSession(1600, 1000);
        home_ = new TempDir();
        lorvek::testing::use_private_home(home_->path());
        wm_ = start_window_manager(home_->path() + "/openbox.log");
        driver_ = new WebDriverSession(kProgram, {"--automation"}, home_->path() + "/webdriver.log");
    }
    static void TearDownTestSuite() {
        delete driver_;
        if (wm_ > 0) lorvek::testing::stop_process(wm_);
        delete home_;
        delete xvfb_;
    }

    // Waits in the page (at most ~5 s) until `condition` holds; returns the last value of `probe`.
    static json wait_for(const std::string& condition, const std::string& probe) {
        return driver_->run("for (let i = 0; i < 100 && !(" + condition +
                            "); i++) await new Promise(r => setTimeout(r, 50)); return " + probe + ";");
    }
    static void click(const std::string& xpath) {
        json el = driver_->command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
        ASSERT_TRUE(el.is_object() && !el.empty()) << el.dump();
        driver_->command("POST", "/element/" + el.begin().value().get<std::string>() + "/click");
    }
    static void screenshot(const std::string& name) {
        driver_->run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
        fs::create_directories(LORVEK_ARTIFACTS_DIR);
        const std::string png = driver_->screenshot_png();
        ASSERT_EQ(png.substr(1, 3), "PNG");
        std::ofstream(std::string(LORVEK_ARTIFACTS_DIR) + "/" + name, std::ios::binary) << png;
    }
    static json maximized() {
        return driver_->run("return await window.__lorvek.window.isMaximized();");
    }

    // The window's state as the X server holds it, not as the program reports it: the window
    // manager's _NET_WM_STATE and the map state of the program's own (client) window.
    struct XState {
        bool maximized = false;
        bool hidden = false;
        bool viewable = false;
    };
    static std::string client_window() {
        const std::string list = lorvek::testing::run_capture("xprop -root _NET_CLIENT_LIST 2>/dev/null || true");
        const auto hash = list.find("# ");
        if (hash == std::string::npos) return "";
        std::string id = list.substr(hash + 2);
        return id.substr(0, id.find_first_of(", \n"));
    }
    static XState x_state() {
        const std::string id = client_window();
        if (id.empty()) return {};
        const std::string st = lorvek::testing::run_capture("xprop -id " + id + " _NET_WM_STATE 2>/dev/null || true");
        const std::string info = lorvek::testing::run_capture("xwininfo -id " + id + " 2>/dev/null || true");
        return {st.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
                    st.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos,
                st.find("_NET_WM_STATE_HIDDEN") != std::string::npos, info.find("Map State: IsViewable") != std::string::npos};
    }
    // Waits (bounded) until the X server shows `want`; returns the last state read.
    template <class Pred>
    static XState wait_x(Pred want) {
        XState s = x_state();
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); !want(s) && std::chrono::steady_clock::now() < bound;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            s = x_state();
        }
        return s;
    }

    static XvfbSession* xvfb_;
    static TempDir* home_;
    static pid_t wm_;
    static WebDriverSession* driver_;
};
XvfbSession* ScreensTest::xvfb_ = nullptr;
TempDir* ScreensTest::home_ = nullptr;
pid_t ScreensTest::wm_ = -1;
WebDriverSession* ScreensTest::driver_ = nullptr;

// One run through, in order: each step starts where the last one left the window.
TEST_F(ScreensTest, SignInThenLocalModeThenTheWindowButtons) {
    // Nothing stored in a fresh home: the route guard shows the sign-in screen.
    EXPECT_EQ(wait_for("location.pathname === '/login' && document.querySelector('[data-testid=sign-in] h1')",
                       "[location.pathname, document.querySelector('[data-testid=sign-in] h1')?.textContent]"),
              (json::array({"/login", "Back to the archive"})));
    EXPECT_EQ(driver_->run("return document.querySelector('[data-testid=sidebar]') === null;"), true);
    screenshot("screens-sign-in.png");

    click("//button[normalize-space()='Continue locally']");
    EXPECT_EQ(wait_for("document.querySelector('[data-testid=footer-detail]')",
                       "[location.pathname, document.querySelector('[data-testid=footer-detail]')?.textContent]"),
              (json::array({"/", "Local mode"})));
    // Local mode keeps its placeholder pair in memory; nothing reaches the back end's token store.
    EXPECT_FALSE(fs::exists(fs::path(home_->path()) / "XDG_CONFIG_HOME/lorvek/tokens.json"));
    screenshot("screens-local-mode.png");

    ASSERT_FALSE(client_window().empty()) << "the window manager lists no window";
    XState before = x_state();
    ASSERT_FALSE(before.maximized);
    ASSERT_TRUE(before.viewable);
    ASSERT_EQ(maximized(), false);
    click("//header[@data-testid='titlebar']//button[@aria-label='Maximize']");
    EXPECT_TRUE(wait_x([](const XState& s) { return s.maximized; }).maximized) << "the X server shows no maximised window";
    // The title bar follows the window's real state.
    EXPECT_EQ(wait_for("document.querySelector('[data-testid=titlebar] button[aria-label=Restore]')",
                       "window.__lorvek.window.isMaximized()"),
              true);
    screenshot("screens-maximized.png");
    click("//header[@data-testid='titlebar']//button[@aria-label='Restore']");
    EXPECT_FALSE(wait_x([](const XState& s) { return !s.maximized; }).maximized) << "still maximised on the X server";
    EXPECT_EQ(wait_for("document.querySelector('[data-testid=titlebar] button[aria-label=Maximize]')",
                       "window.__lorvek.window.isMaximized()"),
              false);

    // A click from script: WebDriver's own click waits for a frame that a minimised window never paints.
    driver_->run("document.querySelector('[data-testid=titlebar] button[aria-label=Minimize]').click(); return null;");
    XState minimised = wait_x([](const XState& s) { return s.hidden && !s.viewable; });
    EXPECT_TRUE(minimised.hidden) << "no _NET_WM_STATE_HIDDEN on the X server";
    EXPECT_FALSE(minimised.viewable) << "the minimised window is still mapped";
}

}  // namespace
