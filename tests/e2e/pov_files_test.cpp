// The real program in local mode: an MKV picked in the review page's link dialog is remuxed to MP4 and
// plays on the stage; "Export clip" writes a 10 s clip where the user picked in the save dialog.
#include "support/file_chooser.hpp"
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using lorvek::testing::run_capture;
using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using lorvek::testing::page::kClick;
using lorvek::testing::page::kLocalDatabase;
using lorvek::testing::page::kWaitForTextWithin;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs one end-to-end pass over the desktop program, with a generated video as the only input.
// ffmpeg makes the MKV, a script run in the page writes a pull into the local database, and the
// page is then reloaded at that session's address. From there the test works through buttons and
// the two native file choosers, so each step depends on the state left by the one before. Results
// are checked both in the page and on disk, in the same folder under the private home.
constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

// Wraps a path as one single-quoted shell word. A quote inside closes the word, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Adds one pull to tonight's local session; returns [group id, session id].
const std::string kAddPull = std::string(kLocalDatabase) + R"(
    const data = await localDbRead();
    const session = data.sessions[0];
    // The pull starts when the file did (saved time less its length), so the POV lands at its start.
    const at = new Date(arguments[0]).toISOString();
    data.pulls.push({ id: 'pull-files', session_id: session.id, title: 'Pull 1', sort_order: 0, pull_index: 1, duration_ms: 60000,
                      started_at: at, ended_at: null, source: 'manual', encounter_key: null, created_at: at });
    await localDbWrite(data);
    return [session.group_id, session.id];)";


TEST(PovFiles, LinkedMkvIsRemuxedAndPlaysAndAnExportLandsWherePicked) {
    XvfbSession xvfb(1600, 1000);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    const fs::path root = fs::path(home.path()) / "Videos" / "lorvek" / "files";
    fs::create_directories(root);
    const fs::path mkv = root / "night.mkv";
    // The 320 pixel width and 60 s length are what the stage check expects later, so change them
    // together. At 25 frames a second, -g 25 puts keyframes at most one second apart.
    run_capture("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=60 -c:v libx264 "
                "-preset ultrafast -g 25 -pix_fmt yuv420p " + shell_quoted(mkv.string()));
    ASSERT_TRUE(fs::exists(mkv));

    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(kClick, json::array({"Continue locally"})), true);
    // kAddPull reads data.sessions[0], so the session list has to be up before that script runs.
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=session-list]", ""})), true);
    const long long saved_s = std::stoll(run_capture("stat -c %Y " + shell_quoted(mkv.string())));
    // stat gives whole seconds and the page wants milliseconds: a file saved at 1000 s gives
    // 1000000 - 60000 = 940000, one video length earlier.
    const json ids = driver.run(kAddPull, json::array({saved_s * 1000 - 60000}));
    ASSERT_TRUE(ids.is_array()) << ids.dump();
    const std::string origin = driver.run("return location.origin;").get<std::string>();
    driver.command("POST", "/url", {{"url", origin + "/static/" + ids[0].get<std::string>() + "/session/" + ids[1].get<std::string>()}});

    ASSERT_EQ(driver.run(kClick, json::array({"+ Upload POV"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=upload-pov-dialog]", "Links an existing video on disk"})), true);
    ASSERT_EQ(driver.run("document.querySelector('[data-testid=upload-pov-file]').click(); return true;"), true);
    lorvek::testing::pick_in_file_chooser("Link local POV video", mkv.string());
    // A fatal assertion inside a helper returns only from that helper, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    // The picked file was night.mkv; waiting for the .mp4 name holds back the link until the
    // dialog shows the remuxed file.
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=upload-pov-file]", "night.mp4"})), true)
        << driver.run("return document.querySelector('[data-testid=upload-pov-dialog]')?.textContent;").dump();
    ASSERT_EQ(driver.run(kClick, json::array({"Link video"})), true)
        << driver.run("return document.querySelector('[data-testid=upload-pov-dialog]')?.innerText;").dump();

    // The stage plays the remuxed MP4.
    const json played = driver.run(R"(
        for (let i = 0; i < 400; i++) {
            const v = document.querySelector('[data-testid=review-stage] video[data-role=presenting]');
            if (v && v.readyState >= 2 && v.videoWidth === 320) return [v.currentSrc.endsWith('.mp4'), v.videoWidth, Math.round(v.duration)];
            await new Promise((r) => setTimeout(r, 50));
        }
        return document.body.innerText.slice(0, 800);)");
    // The script polls 400 times, 50 ms apart, for about 20 s. On a timeout it returns page text
    // instead of the array, so this comparison fails and prints what the page showed.
    ASSERT_EQ(played, json::array({true, 320, 60})) << played.dump();
    ASSERT_TRUE(fs::exists(root / "night.mp4"));

    // The export dialog opens at the playhead (0 s) with a sixth of the take: 10 s.
    ASSERT_EQ(driver.run(kClick, json::array({"Export clip"})), true);
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=export-summary]", "0:00 → 0:10 · 10.0s"})), true);
    ASSERT_EQ(driver.run(kClick, json::array({"Save clip"})), true);
    const fs::path out = root / "clip-out.mkv";
    lorvek::testing::pick_in_file_chooser("Save clip", out.string());
    if (HasFatalFailure()) return;
    // The clip is probed only after the page reports it saved, since an earlier read could meet an
    // unfinished file.
    ASSERT_EQ(driver.run(kWaitForTextWithin, json::array({"[data-testid=export-result]", "Saved to"})), true)
        << driver.run("return document.querySelector('[data-testid=export-clip-dialog]')?.textContent;").dump();
    ASSERT_TRUE(fs::exists(out));
    // stod stops at the newline after the number, and throws if ffprobe printed no number, which
    // fails the test.
    const double secs = std::stod(run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shell_quoted(out.string())));
    EXPECT_NEAR(secs, 10.0, 0.5);

    // A clip length outside 9.5 to 10.5 s does not end the test, so the screenshot is still
    // written then; a failed ASSERT above skips it.
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    std::ofstream(LORVEK_ARTIFACTS_DIR "/pov-files-export.png", std::ios::binary) << driver.screenshot_png();
}

}  // namespace
