// The real program under a private Xvfb: "Continue locally" on the sign-in screen lands on the home
// screen with the local group and tonight's session.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Waits (bounded: 200 × 50 ms) for an element matching `selector` whose text is `text`.
const char* kWaitForText = R"(
    const [selector, text] = arguments;
    for (let i = 0; i < 200; i++) {
        const found = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
        if (found) return true;
        await new Promise((r) => setTimeout(r, 50));
    }
    return [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());)";

TEST(HomeScreen, ContinueLocallyShowsTheLocalGroupAndTonightsSession) {
    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    // Signed out and not in local mode, the start lands on the sign-in screen.
    ASSERT_EQ(driver.run(kWaitForText, json::array({"button", "Continue locally"})), true);
    json clicked = driver.run(R"(
        const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Continue locally');
        b.click();
        return location.pathname;)");
    ASSERT_TRUE(clicked.is_string()) << clicked.dump();

    ASSERT_EQ(driver.run(kWaitForText, json::array({"[data-testid=dashboard-title]", "Local Static"})), true);
    ASSERT_EQ(driver.run(kWaitForText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    EXPECT_EQ(driver.run("return location.pathname;"), "/");
    EXPECT_EQ(driver.run("return localStorage.getItem('lorvek.localRaid.enabled');"), "true");
    // The recent captures come from the real back end: a fresh home has none, or lists them.
    json captures = driver.run(R"(
        for (let i = 0; i < 200; i++) {
            const box = document.querySelector('[data-testid=recent-captures]');
            if (box && !box.textContent.includes('Reading local recordings')) return box.textContent.trim();
            await new Promise((r) => setTimeout(r, 50));
        }
        return null;)");
    EXPECT_EQ(captures, "No local captures yet. Hit Record to grab your first POV.");

    driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    const std::string png = driver.screenshot_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(LORVEK_ARTIFACTS_DIR "/home-local-mode.png", std::ios::binary) << png;
}

}  // namespace
