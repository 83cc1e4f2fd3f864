// The real program in local mode: an ACT network log picked through the program's own file dialog is
// read by the back end, parsed in the webview and stored as the session's pulls, markers and sync
// points; its fingerprint matches the one the reader gives in Node and Chromium; the same file again
// is recognised.
#include "support/file_chooser.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kClickElement;
using lorvek::testing::page::kLocalDatabase;
using lorvek::testing::page::kWaitForTextWithin;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Drives the desktop program through one WebDriver session, imports the same log twice and, after
// each round, compares what the dialog reported with what the local database holds. The steps of a
// round depend on each other: the file is picked first, the progress observer is installed before
// the import is started, and the dialog is closed before kStoredImport reads, since that script
// first waits for the dialog to go. Both rounds share one page and one database, so equal stored
// lists in the second round show that nothing was added twice.
constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
// The log and the fingerprint the web tests read too.
const fs::path kFixtures = fs::path(LORVEK_ARTIFACTS_DIR).parent_path() / "apps/desktop/web/tests/fixtures";

// Waits (bounded) until the dialog is gone, then reads what local mode stored.
const std::string kStoredImport = std::string(kLocalDatabase) + R"(
    for (let i = 0; i < 400 && document.querySelector('[data-testid=act-import-dialog]'); i++)
        await new Promise((r) => setTimeout(r, 50));
    if (document.querySelector('[data-testid=act-import-dialog]'))
        return { still_open: document.querySelector('[data-testid=act-import-dialog]').textContent };
    const db = await localDbRead();
    const pulls = db.pulls.filter((p) => p.source === 'act');
    return {
        imports: db.actImports.map((a) => [a.filename, a.source_hash, a.fight_count, !!a.completed_at]),
        pulls: pulls.map((p) => p.title),
        encounters: pulls.map((p) => p.encounter_key),
        outcomes: pulls.map((p) => p.status),
        markers_per_pull: pulls.map((p) => db.markers.filter((m) => m.fight_id === p.id).length),
        loose_markers: db.markers.filter((m) => m.fight_id === null).map((m) => m.label),
        sync_points_per_pull: pulls.map((p) => db.syncPoints.filter((s) => s.fight_id === p.id).length),
    };)";

// Without a line end, find gives npos and substr returns the whole text; an empty text stays
// empty.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }


// Steps that later ones build on use ASSERT and end the test; the comparisons of stored values use
// EXPECT, so one run reports every mismatch.
TEST(ActImport, PickedLogBecomesThePullsOfTheSessionAndIsKnownTheSecondTime) {
    // Declared before the driver, as the home directory is: locals are destroyed in reverse order,
    // so the display and the home outlive the WebDriver session that uses them.
    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    const fs::path log = fs::path(home.path()) / "ACT" / "Network_30000_20261215.log";
    fs::create_directories(log.parent_path());
    // The copy's name matters: the dialog has to show it after the pick, and the stored import has
    // to carry it.
    fs::copy_file(kFixtures / "act-night.log", log);
    std::string hash = lorvek::testing::read_file_or_empty((kFixtures / "act-night.sha256").string());
    hash = first_line(hash);
    // A SHA-256 digest is 64 hex characters, so an empty or malformed fixture stops the test here
    // instead of surfacing later as a fingerprint mismatch.
    ASSERT_EQ(hash.size(), 64u);
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");

    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-title]", "Today Raid Night"})), true);
    // The import is offered on the session's review page.
    ASSERT_EQ(driver.run(kClickElement, json::array({"[data-testid=session-row]"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-review]", "Today Raid Night"})), true);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first import" : "same file again");
        ASSERT_EQ(driver.run(kClick, json::array({"+ ACT log"})), true);
        ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=act-import-dialog]", "Pull in a raid night"})), true);
        ASSERT_EQ(driver.run(kClickElement, json::array({"[data-testid=act-import-file]"})), true);
        lorvek::testing::pick_in_file_chooser("Import ACT log", log.string());
        // A fatal assertion inside a helper only returns from that helper, so the test has to
        // check for it and leave by itself.
        if (HasFatalFailure()) return;
        // Import is clicked only after the picked name has reached the page; on failure the
        // dialog's own text is printed.
        ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=act-import-file]", "Network_30000_20261215.log"})), true)
            << driver.run("return document.querySelector('[data-testid=act-import-dialog]')?.textContent;").dump();
        // Record the progress line's texts as they come and go.
        driver.run(R"(
            window.__progress = [];
            window.__progressWatch = new MutationObserver(() => {
                const t = document.querySelector('[data-testid=act-import-progress]')?.textContent.trim();
                if (t && window.__progress[window.__progress.length - 1] !== t) window.__progress.push(t);
            });
            window.__progressWatch.observe(document, { subtree: true, childList: true, characterData: true });
            return null;)");
        // The observer above has to be running before this click, or the first progress texts
        // could be missed.
        ASSERT_EQ(driver.run(R"(
            const b = [...document.querySelectorAll('[data-testid=act-import-dialog] button')].find((e) => e.textContent.trim() === 'Import log');
            if (!b) return false;
            b.click();
            return true;)"),
                  true);
        // The dialog stays with what was found until the user closes it, within its own surface.
        const json found = driver.run(R"(
            for (let i = 0; i < 600; i++) {
                const t = document.querySelector('[data-testid=act-import-success]')?.textContent.trim();
                if (t) {
                    const surface = document.querySelector('[data-testid=act-import-dialog]').closest('.lv-dialog');
                    return [t, surface.scrollWidth <= surface.clientWidth, surface.scrollHeight <= surface.clientHeight];
                }
                await new Promise((r) => setTimeout(r, 50));
            }
            return document.querySelector('[data-testid=act-import-dialog]')?.textContent ?? null;)");
        // The script polls for up to 600 × 50 ms = 30 s. On a timeout it returns the dialog's text
        // or null instead of an array, so the failure prints what the dialog showed.
        ASSERT_TRUE(found.is_array()) << found.dump();
        // The 21 markers are the sum of the stored ones checked below: 13 + 6 in the two pulls and
        // 2 that belong to no pull.
        EXPECT_EQ(found[0], round == 0 ? "Imported 2 pulls (1 clear, 1 wipe) · 21 markers." : "This log was already imported (2 pulls).");
        EXPECT_EQ(found[1], true) << "the dialog's content is wider than its surface";
        EXPECT_EQ(found[2], true) << "the dialog's content is taller than its surface";
        // Close is clicked only once it is enabled, because a click on a disabled button does
        // nothing.
        ASSERT_EQ(driver.run(R"(
            for (let i = 0; i < 200; i++) {
                const b = [...document.querySelectorAll('[data-testid=act-import-dialog] button')].find((e) => e.textContent.trim() === 'Close');
                if (b && !b.disabled) { b.click(); return true; }
                await new Promise((r) => setTimeout(r, 50));
            }
            return false;)"),
                  true);
        json stored = driver.run(kStoredImport);
        // If the dialog is still there, the script returns only still_open; the other keys would
        // then read as null and get<int>() below would throw.
        ASSERT_FALSE(stored.contains("still_open")) << stored.dump();
        // This round's observer is disconnected because the next round installs its own, and both
        // would write to the same window.__progress.
        json progress = driver.run("window.__progressWatch.disconnect(); return window.__progress;");

        // One import under the webview's fingerprint, which is the reader's in Node and Chromium.
        EXPECT_EQ(stored["imports"], json::array({json::array({"Network_30000_20261215.log", hash, 2, true})}));
        EXPECT_EQ(stored["pulls"], json::array({"Pull 1 · Gaïa the Undying / Alpha", "Pull 2 · Gaïa the Undying"}));
        // The log's own fights and outcomes, never the group's current fight.
        EXPECT_EQ(stored["encounters"], json::array({nullptr, nullptr}));
        EXPECT_EQ(stored["outcomes"], json::array({"wipe", "clear"}));
        EXPECT_EQ(stored["markers_per_pull"], json::array({13, 6}));
        EXPECT_EQ(stored["loose_markers"], json::array({"Pull 3", "Éléonore Vasquez tether 0011 -> "}));
        // Counts only sync points tied to one of the two pulls, so it is a lower bound; the first
        // round's progress text fixes the uploaded number at 28.
        EXPECT_EQ(stored["sync_points_per_pull"][0].get<int>() + stored["sync_points_per_pull"][1].get<int>() > 20, true)
            << stored.dump();
        if (round == 0) {
            // The observer drops a text equal to the one before it, so each stage appears once
            // however often the line is redrawn.
            EXPECT_EQ(progress, json::array({"Parsing log file…", "Initiating import…", "Uploading fights…",
                                             "Uploading 21 markers…", "Uploading 28 sync points…", "Finalizing…"}));
        } else {
            // A known file ends after the second stage: no upload text may appear.
            EXPECT_EQ(progress, json::array({"Parsing log file…", "Initiating import…"}));
        }
    }

    // The page shows the imported pull the log ended on: its own title and outcome.
    const json header = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const title = document.querySelector('[data-testid=header-title]')?.textContent.trim();
            if (title && title.startsWith('Pull 2')) return title;
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.querySelector('[data-testid=session-header]')?.textContent ?? null;)");
    EXPECT_EQ(header, "Pull 2 · Gaïa the Undying");

    // An ofstream does not create missing directories, and opening it would fail without an
    // exception.
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    // Reached even when an EXPECT above failed, so the picture is there to look at in that case
    // too.
    std::ofstream(LORVEK_ARTIFACTS_DIR "/act-import-local-mode.png", std::ios::binary) << driver.screenshot_png();
}

}  // namespace
