// Self-update in the real program, run as an AppImage whose file is a stand-in script: a loopback https
// feed offers a newer release signed with minisign; the program downloads it with numbered progress
// events, replaces its file (mode kept), says it is ready, shows the Settings dot, and restarts into the
// new file, which leaves a marker when it runs.
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/update_feed.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Built with the test-only feed trust; lorvek_desktop itself never has it.
constexpr const char* kTestProgram = LORVEK_BIN_DIR "/lorvek_desktop_updater_test";
constexpr const char* kReleaseProgram = LORVEK_BIN_DIR "/lorvek_desktop";

using lorvek::testing::page::kClick;
using lorvek::testing::page::kWaitForExactText;
using lorvek::testing::page::kWaitForTextWithin;

// The Settings link's dot, by its title, once it shows (or null after the bound).
const char* kSettingsDot = R"(
    for (let i = 0; i < 300; i++) {
        const d = document.querySelector('[data-testid=sidebar] a[data-link=settings] .lv-dot');
        if (d) return d.getAttribute('title');
        await new Promise((r) => setTimeout(r, 50));
    }
    return null;)";

// One minor version past this build's.
std::string newer_version() {
    const std::string v = LORVEK_VERSION;
    const auto a = v.find('.'), b = v.find('.', a + 1);
    return v.substr(0, a + 1) + std::to_string(std::stoi(v.substr(a + 1, b - a - 1)) + 1) + ".0";
}

// A stand-in AppImage: a script that writes `tag` and its arguments to `marker`, then padding (comment
// lines after its exit) so the download takes many chunks.
void write_stand_in(const fs::path& file, const std::string& tag, const fs::path& marker, std::size_t padding) {
    std::ofstream out(file, std::ios::binary);
    out << "#!/bin/sh\necho \"" << tag << " $*\" > '" << marker.string() << "'\nexit 0\n";
    for (std::size_t n = 0; n < padding; n += 80) out << "# " << std::string(77, 'a' + static_cast<char>(n / 80 % 26)) << "\n";
}

std::vector<fs::path> staging_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".update-") != std::string::npos) out.push_back(e.path());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool binary_contains(const char* path, const std::string& needle) {
    return lt::read_file_or_empty(path).find(needle) != std::string::npos;
}

// The test feed's variables, and for an AppImage run what its runtime sets: APPIMAGE names the image and
// APPDIR the mount the program runs from (here the folder the test program is in). Unset at the end.
struct FeedEnvironment {
    FeedEnvironment(const lt::HttpsFeed& feed, const lt::MinisignKey& key, const std::optional<fs::path>& appimage) {
        if (appimage) {
            ::setenv("APPIMAGE", appimage->c_str(), 1);
            ::setenv("APPDIR", LORVEK_BIN_DIR, 1);
        }
        ::setenv("LORVEK_UPDATER_TEST_CA", feed.ca_file().c_str(), 1);
        ::setenv("LORVEK_UPDATER_TEST_ENDPOINT", feed.url("latest.json").c_str(), 1);
        ::setenv("LORVEK_UPDATER_TEST_PUBKEY", key.pubkey().c_str(), 1);
    }
    ~FeedEnvironment() {
        for (const char* v : {"APPIMAGE", "APPDIR", "LORVEK_UPDATER_TEST_CA", "LORVEK_UPDATER_TEST_ENDPOINT", "LORVEK_UPDATER_TEST_PUBKEY"})
            ::unsetenv(v);
    }
};

void write_manifest(const fs::path& feed_dir, const lt::HttpsFeed& feed, const std::string& version, const fs::path& release,
                    const std::string& signature) {
    const json manifest = {{"version", version},
                           {"platforms", {{"linux-x86_64", {{"url", feed.url(release.filename().string())}, {"signature", signature}}}}}};
    std::ofstream(feed_dir / "latest.json") << manifest.dump();
}

// Opens Settings → Updates and presses "Check for updates"; gives the status line once it leaves "Checking…".
json check_in_pane(lt::WebDriverSession& driver) {
    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    if (driver.run(kClick, json::array({"UUpdates", "nav[aria-label='Settings sections']"})) != true) return "no Updates tab";
    if (driver.run(kClick, json::array({"Check for updates", "[data-testid=updates-pane]"})) != true) return "no check button";
    return driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const s = document.querySelector('[data-testid=update-status]')?.textContent.trim();
            if (s && !s.startsWith('Checking') && s !== 'Not checked yet') return s;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=update-status]')?.textContent ?? null;)");
}

}  // namespace

TEST(Updater, OnlyTheTestProgramReadsTheTestFeedVariables) {
    ASSERT_TRUE(fs::exists(kReleaseProgram));
    ASSERT_TRUE(fs::exists(kTestProgram));
    EXPECT_TRUE(binary_contains(kTestProgram, "LORVEK_UPDATER_TEST_CA"));
    EXPECT_FALSE(binary_contains(kReleaseProgram, "LORVEK_UPDATER_TEST_CA"));
    EXPECT_FALSE(binary_contains(kReleaseProgram, "LORVEK_UPDATER_TEST_ENDPOINT"));
}

TEST(Updater, AppImageDownloadsInstallsAndRestartsIntoTheNewFile) {
    lt::XvfbSession xvfb(1600, 1000);
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path app_dir = fs::path(home.path()) / "Applications", feed_dir = fs::path(home.path()) / "feed";
    fs::create_directories(app_dir);
    fs::create_directories(feed_dir);
    const fs::path appimage = app_dir / "Lorvek.AppImage", marker = fs::path(home.path()) / "ran.txt";
    write_stand_in(appimage, "old", marker, 0);
    ASSERT_EQ(::chmod(appimage.c_str(), 0751), 0);

    const std::string version = newer_version();
    const fs::path release = feed_dir / ("Lorvek-" + version + ".AppImage");
    write_stand_in(release, "new", marker, 2 * 1024 * 1024);
    const std::uintmax_t release_size = fs::file_size(release);
    const std::string release_sha = lt::sha256_file(release);
    lt::MinisignKey key(fs::path(home.path()) / "keys");
    lt::HttpsFeed feed(feed_dir);
    const json manifest = {{"version", version},
                           {"notes", "Faster uploads"},
                           {"pub_date", "2026-12-01T00:00:00Z"},
                           {"platforms",
                            {{"linux-x86_64", {{"url", feed.url(release.filename().string())}, {"signature", key.sign(release)}}}}}};
    std::ofstream(feed_dir / "latest.json") << manifest.dump();

    FeedEnvironment env(feed, key, appimage);

    lt::WebDriverSession driver(kTestProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    // The launch check found the release: the Settings link carries its dot.
    EXPECT_EQ(driver.run(kSettingsDot), "An update is waiting");

    // The shell's own download events, as a listener in the page receives them.
    const json seen = driver.run(R"(
        const b = window.__lorvek;
        const handle = await b.updater.check();
        const events = [];
        const channel = 'updater://progress/e2e-1';
        const off = await b.listen(channel, (e) => events.push(e.payload));
        await b.updater.download(handle.rid, channel);
        for (let i = 0; i < 200 && !events.some((e) => e.event === 'Finished'); i++) await new Promise((r) => setTimeout(r, 50));
        off();
        return { handle, events };)");
    ASSERT_TRUE(seen.contains("events")) << seen.dump();
    EXPECT_EQ(seen["handle"]["version"], version);
    EXPECT_EQ(seen["handle"]["currentVersion"], LORVEK_VERSION);
    const json& events = seen["events"];
    ASSERT_GE(events.size(), 4u) << events.dump();
    std::uint64_t received = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"], i) << events[i].dump();
        if (events[i]["event"] == "Progress") received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.back()["event"], "Finished");
    EXPECT_EQ(received, release_size);
    // That verified download waits beside the AppImage (same folder, for the rename). The pane's own
    // run below downloads again, so this copy goes.
    const auto staged = staging_files(app_dir);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(lt::sha256_file(staged.front()), release_sha);
    fs::remove(staged.front());

    // The Updates pane installs the release.
    driver.run("document.querySelector('[data-testid=sidebar] a[data-link=settings]').click(); return null;");
    ASSERT_EQ(driver.run(kClick, json::array({"UUpdates", "nav[aria-label='Settings sections']"})), true);
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=update-status]", "Version " + version + " is available"})), true);
    driver.run(R"(
        const pane = document.querySelector('[data-testid=updates-pane]');
        window.__paneStates = [pane.dataset.state];
        new MutationObserver(() => window.__paneStates.push(pane.dataset.state))
            .observe(pane, { attributes: true, attributeFilter: ['data-state'] });
        return null;)");
    ASSERT_EQ(driver.run(kClick, json::array({"Download and install", "[data-testid=updates-pane]"})), true);
    const std::string ready = "Version " + version + " is ready — restart to finish";
    ASSERT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=update-status]", ready})), true);
    EXPECT_EQ(driver.run("return window.__paneStates;"), json::array({"available", "downloading", "ready"}));
    EXPECT_EQ(lt::sha256_file(appimage), release_sha);
    EXPECT_EQ(mode_of(appimage), 0751u);
    EXPECT_TRUE(staging_files(app_dir).empty());
    EXPECT_EQ(driver.run(kSettingsDot), "An update is waiting");
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::ofstream(LORVEK_ARTIFACTS_DIR "/updater-ready.png", std::ios::binary) << driver.screenshot_png();

    // Restart runs the file that now stands at the AppImage's path.
    EXPECT_FALSE(fs::exists(marker));
    const char* kRestartButton =
        "[...document.querySelectorAll('[data-testid=updates-pane] button')].find((e) => e.textContent.trim() === 'Restart now')";
    ASSERT_EQ(driver.run(std::string("return !!") + kRestartButton + ";"), true);
    // The program goes at once, and the reply to the script that clicks can go with it (the driver
    // then cannot read it): the file the new program writes is the verdict.
    try {
        driver.run(std::string("const b = ") + kRestartButton + "; setTimeout(() => b.click(), 0); return true;");
    } catch (const std::exception& e) {
        std::cerr << "the reply to the restart click was lost with the program: " << e.what() << "\n";
    }
    std::string ran;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ran.empty() && std::chrono::steady_clock::now() < deadline) {
        ran = lt::read_file_or_empty(marker.string());
        if (ran.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ran.substr(0, 4), "new ") << ran;
    EXPECT_NE(ran.find("--automation"), std::string::npos) << ran;
}

TEST(Updater, ASignedOlderBuildOfferedAsNewerIsRefusedAndTheAppImageStays) {
    lt::XvfbSession xvfb(1280, 800);
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path app_dir = fs::path(home.path()) / "Applications", feed_dir = fs::path(home.path()) / "feed";
    fs::create_directories(app_dir);
    fs::create_directories(feed_dir);
    const fs::path appimage = app_dir / "Lorvek.AppImage", marker = fs::path(home.path()) / "ran.txt";
    write_stand_in(appimage, "current", marker, 0);
    const std::string before = lt::sha256_file(appimage);

    // A real, correctly signed release of an older version, put up as the newer one.
    const fs::path older = feed_dir / "Lorvek-0.0.1.AppImage";
    write_stand_in(older, "older", marker, 4096);
    lt::MinisignKey key(fs::path(home.path()) / "keys");
    lt::HttpsFeed feed(feed_dir);
    const std::string version = newer_version();
    write_manifest(feed_dir, feed, version, older, key.sign(older));
    FeedEnvironment env(feed, key, appimage);

    lt::WebDriverSession driver(kTestProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    const json refused = driver.run(R"(
        try { return { handle: await window.__lorvek.updater.check() }; } catch (e) { return { error: String(e?.message ?? e) }; })");
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    const std::string why = refused["error"].get<std::string>();
    EXPECT_NE(why.find("offered as version " + version), std::string::npos) << why;
    EXPECT_NE(why.find("Lorvek-0.0.1.AppImage"), std::string::npos) << why;
    // The pane shows the same refusal, and offers nothing to install.
    const json shown = check_in_pane(driver);
    EXPECT_EQ(shown, why);
    EXPECT_EQ(driver.run("return [...document.querySelectorAll('[data-testid=updates-pane] button')].some((b) => b.textContent.includes('Download'));"), false);
    EXPECT_EQ(lt::sha256_file(appimage), before);
    EXPECT_TRUE(staging_files(app_dir).empty());
}

TEST(Updater, ASystemInstallSaysHowItIsUpdatedAndDownloadsNothing) {
    lt::XvfbSession xvfb(1280, 800);
    lt::TempDir home;
    lt::use_private_home(home.path());
    // Outside the build tree and not in an AppImage: a system install.
    const fs::path bin = fs::path(home.path()) / "usr" / "bin", program = bin / "lorvek_desktop";
    fs::create_directories(bin);
    fs::copy_file(kTestProgram, program);
    const fs::path feed_dir = fs::path(home.path()) / "feed", tmp = fs::path(home.path()) / "tmp";
    fs::create_directories(feed_dir);
    fs::create_directories(tmp);
    const std::string version = newer_version();
    const fs::path release = feed_dir / ("Lorvek-" + version + ".AppImage");
    write_stand_in(release, "new", fs::path(home.path()) / "ran.txt", 1024 * 1024);
    lt::MinisignKey key(fs::path(home.path()) / "keys");
    lt::HttpsFeed feed(feed_dir);
    write_manifest(feed_dir, feed, version, release, key.sign(release));
    FeedEnvironment env(feed, key, std::nullopt);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    struct UnsetTmp {
        ~UnsetTmp() { ::unsetenv("TMPDIR"); }
    } unset_tmp;

    lt::WebDriverSession driver(program.string(), {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally", ""})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    const json direct = driver.run(R"(
        const b = window.__lorvek;
        const kind = await b.invoke('install_kind');
        const handle = await b.updater.check();
        const events = [];
        const off = await b.listen('updater://progress/e2e-system', (e) => events.push(e.payload));
        const result = await b.updater.download(handle.rid, 'updater://progress/e2e-system');
        await new Promise((r) => setTimeout(r, 500));
        off();
        return { kind, version: handle.version, result, events };)");
    EXPECT_EQ(direct["kind"], "system") << direct.dump();
    EXPECT_EQ(direct["version"], version) << direct.dump();
    EXPECT_EQ(direct["result"]["installed"], false) << direct.dump();
    const std::string how = direct["result"]["message"].get<std::string>();
    EXPECT_NE(how.find("package manager"), std::string::npos) << how;
    EXPECT_EQ(direct["events"], json::array()) << "a download started: " << direct.dump();

    // The pane says the same when its button is pressed, and nothing lands in the temporary folder.
    ASSERT_EQ(check_in_pane(driver), "Version " + version + " is available");
    ASSERT_EQ(driver.run(kClick, json::array({"Download and install", "[data-testid=updates-pane]"})), true);
    EXPECT_EQ(driver.run(kWaitForExactText, json::array({"[data-testid=update-status]", how})), true);
    for (const auto& e : fs::directory_iterator(tmp))
        EXPECT_EQ(e.path().filename().string().find("lorvek-update"), std::string::npos) << "downloaded: " << e.path();
}
