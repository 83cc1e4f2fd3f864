// The real program under a private Xvfb: "Continue locally" on the sign-in screen lands on the home
// screen with the local group and tonight's session.
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForExactText;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// A file of `bytes` bytes under the recordings root, last written `age` ago.
void write_capture(const fs::path& path, std::size_t bytes, std::chrono::minutes age) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(HomeScreen, ContinueLocallyShowsTheLocalGroupAndTonightsSession) {
    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    // The recordings root of a fresh user: ~/Videos/lorvek.
    const fs::path root = fs::path(home.path()) / "Videos" / "lorvek";
    write_capture(root / "recording_20261215_200000" / "capture.mp4", 1536, std::chrono::minutes(5));
    write_capture(root / "clips" / "pull-2.mkv", 3 * 1024 * 1024, std::chrono::minutes(60));
    write_capture(root / "clips" / "notes.txt", 10, std::chrono::minutes(1));
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    // Signed out and not in local mode, the start lands on the sign-in screen.
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"button", "Continue locally"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally"})), true);

    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=dashboard-title]", "Local Static"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    EXPECT_EQ(driver.run("return location.pathname;"), "/");
    EXPECT_EQ(driver.run("return localStorage.getItem('lorvek.localRaid.enabled');"), "true");
    // The recent captures come from the real back end's listing, newest first, media files only.
    json captures = driver.run(R"(
        for (let i = 0; i < 200; i++) {
            const rows = [...document.querySelectorAll('[data-testid=recent-capture]')];
            if (rows.length) return rows.map((r) => [r.querySelector('[data-testid=capture-type]').textContent,
                                                    r.querySelector('[data-testid=capture-size]').textContent]);
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=recent-captures]')?.textContent ?? null;)");
    EXPECT_EQ(captures, (json::array({json::array({"MP4", "1.5 KiB"}), json::array({"MKV", "3.0 MiB"})})));

    driver.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    const std::string png = driver.screenshot_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(LORVEK_ARTIFACTS_DIR "/home-local-mode.png", std::ios::binary) << png;
}

}  // namespace
