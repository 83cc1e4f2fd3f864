// The command bridge end to end: the real shell and WebKitGTK under a private Xvfb, driven through
// WebKitWebDriver. This program is itself the driven window (see support/window_mode.hpp), so it can
// offer a raw-bytes command, a task and a back-end event beside the real table.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"
#include "support/window_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using lorvek::testing::DrivenWindow;
using lorvek::testing::WebDriverSession;
using nlohmann::json;

namespace {

// One window and one driver session serve the whole suite, so page state outlives each test. That
// is why tests remove what they add, such as listeners and frames.
class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The link is resolved here because "/proc/self" means whichever process opens it; handed
        // on unresolved, it could name another program's executable.
        window_ = new DrivenWindow(std::filesystem::canonical("/proc/self/exe").string());
        // Borrowed from window_, which holds the session. Don't delete it separately or use it
        // after the suite is torn down.
        driver_ = window_->driver.get();
    }
    static void TearDownTestSuite() { delete window_; }
    static DrivenWindow* window_;
    static WebDriverSession* driver_;
};
DrivenWindow* BridgeTest::window_ = nullptr;
WebDriverSession* BridgeTest::driver_ = nullptr;

// Byte i is expected to be i % 251. As 251 does not divide the usual block sizes, a repeated or
// shifted block shows up: byte 256 must be 5, not 0 again. For length 0 the loop never runs and ok
// stays true, so the type and length checks carry that case.
TEST_F(BridgeTest, BytesResultsArriveAsArrayBuffers) {
    json r = driver_->run(R"(
        const out = [];
        for (const len of [0, 1, 300000]) {
            const b = await window.__lorvek.invoke('test_bytes', { len });
            const u = new Uint8Array(b);
            let ok = true;
            for (let i = 0; i < u.length; i++) if (u[i] !== i % 251) { ok = false; break; }
            out.push({ isBuffer: b instanceof ArrayBuffer, len: b.byteLength, ok });
        }
        return out;)");
    ASSERT_EQ(r.size(), 3u) << r.dump();
    for (const auto& [i, len] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 300000}}) {
        EXPECT_EQ(r[i]["isBuffer"], true) << r.dump();
        EXPECT_EQ(r[i]["len"], len);
        EXPECT_EQ(r[i]["ok"], true);
    }
}

TEST_F(BridgeTest, TaskCommandsSettleAndOverlap) {
    // Promise.all receives both calls already started, and the time is taken inside the page, so
    // the driver's own round trip is not counted.
    json r = driver_->run(R"(
        const t0 = performance.now();
        const [a, b] = await Promise.all([
            window.__lorvek.invoke('test_task', { ms: 3000 }),
            window.__lorvek.invoke('test_task', { ms: 3000 })]);
        return { a, b, elapsed: performance.now() - t0 };)");
    EXPECT_EQ(r["a"], (json{{"slept_ms", 3000}}));
    EXPECT_EQ(r["b"], (json{{"slept_ms", 3000}}));
    // Both ran at once on the runtime, not one after the other on the main thread (which would take
    // at least 6 s); the sleeps are long so a loaded machine's overhead fits well inside the margin.
    EXPECT_LT(r["elapsed"].get<double>(), 5900.0);
}

TEST_F(BridgeTest, RejectionsArePlainStrings) {
    // The outcome helper turns a rejection into data and records its type: an Error object would
    // show as "object", not "string". A call that wrongly succeeds yields only a value field and
    // fails the checks below.
    json r = driver_->run(R"(
        const outcome = async (p) => { try { return { value: await p }; } catch (e) { return { type: typeof e, e }; } };
        return {
            unknown: await outcome(window.__lorvek.invoke('Clock_sample', {})),
            badArgs: await outcome(window.__lorvek.invoke('test_bytes', { len: -1 })),
            missing: await outcome(window.__lorvek.invoke('test_task', {})),
            taskBadArgs: await outcome(window.__lorvek.invoke('test_task', { ms: 1.5 })),
            bytesBody: await outcome(window.__lorvek.invoke('test_task', new Uint8Array([1, 2, 3]))),
        };)");
    // The whole object is compared, so the message must repeat the command name exactly as it was
    // sent, capital letter included.
    EXPECT_EQ(r["unknown"], (json{{"type", "string"}, {"e", "Command Clock_sample not found"}}));
    EXPECT_EQ(r["badArgs"]["type"], "string");
    EXPECT_NE(r["badArgs"]["e"].get<std::string>().find("invalid args `len` for command `test_bytes`"), std::string::npos);
    EXPECT_EQ(r["missing"]["e"],
              "invalid args `ms` for command `test_task`: command test_task missing required key ms");
    EXPECT_NE(r["taskBadArgs"]["e"].get<std::string>().find("invalid args `ms`"), std::string::npos);
    EXPECT_EQ(r["bytesBody"]["e"], "invalid args `ms` for command `test_task`: command test_task expected a value "
                                   "for key ms but the IPC call used a bytes payload");
}

TEST_F(BridgeTest, BackEndEventsReachListenersUntilTheyUnlisten) {
    // The first wait polls for up to 100 times 20 ms, about 2 s, as the event may arrive after the
    // invoke has settled. The 200 ms after the second emit gives a wrongly delivered event time to
    // show.
    json r = driver_->run(R"(
        const got = [];
        const off = await window.__lorvek.listen('hotkey-action', (e) => got.push(e));
        const other = await window.__lorvek.listen('game-process-changed', (e) => got.push(e));
        await window.__lorvek.invoke('test_emit', { name: 'hotkey-action', payload: { action: 'lorvek.stop', pressed_at_ms: 7 } });
        for (let i = 0; i < 100 && got.length < 1; i++) await new Promise(r => setTimeout(r, 20));
        off();
        await window.__lorvek.invoke('test_emit', { name: 'hotkey-action', payload: { action: 'again' } });
        await new Promise(r => setTimeout(r, 200));
        other();
        return got;)");
    // Exactly one entry proves three things: the first event arrived, nothing came after off(),
    // and the listener for the other name was not called.
    ASSERT_EQ(r.size(), 1u) << r.dump();
    EXPECT_EQ(r[0]["event"], "hotkey-action");
    EXPECT_EQ(r[0]["payload"], (json{{"action", "lorvek.stop"}, {"pressed_at_ms", 7}}));
    EXPECT_TRUE(r[0]["id"].is_number());
}

// The wait for the frame ends on load or after 500 ms, because a blocked frame may never report a
// load.
TEST_F(BridgeTest, FramesCannotReachTheBackEnd) {
    // The page's policy loads no frames; a frame's own window has no bridge, and a message posted to
    // the handler without this run's channel key is refused.
    json r = driver_->run(R"(
        const f = document.createElement('iframe');
        f.src = '/index.html';
        document.body.appendChild(f);
        await new Promise(r => { f.onload = r; setTimeout(r, 500); });
        const w = f.contentWindow;
        let direct;
        try { direct = await w.webkit.messageHandlers.lorvek.postMessage(JSON.stringify({ cmd: 'clock_sample', args: {} })); }
        catch (e) { direct = 'threw ' + String(e); }
        const frame = { bridge: typeof w.__lorvek, href: String(w.location.href) };
        f.remove();
        return { frame, direct };)");
    EXPECT_EQ(r["frame"]["bridge"], "undefined") << r.dump();
    EXPECT_NE(r["frame"]["href"], "lorvek://app/index.html");
    // The refusal may come back as a reply or as a thrown error; both end up as text in direct. An
    // unrelated failure, such as a missing handler, lacks these words and fails the test.
    EXPECT_NE(r["direct"].get<std::string>().find("not allowed"), std::string::npos) << r.dump();
}

TEST_F(BridgeTest, FilesPickedInTheOpenDialogAreGranted) {
    const std::string picked = window_->home.path() + "/picked.mkv";
    std::ofstream(picked) << "x";
    // The baseline: the file exists but is not yet granted, so the true at the end must come from
    // the pick.
    EXPECT_EQ(driver_->run("return await window.__lorvek.invoke('test_is_granted', { path: arguments[0] });",
                           json::array({picked})),
              false);
    // The promise is parked on window and the script returns at once, since awaiting it here would
    // block the driver while the dialog still needs input. The finally also runs on a rejection,
    // so either outcome ends the retries below.
    driver_->run("window.pickResult = window.__lorvek.dialog.open({ title: 'Pick a POV', filters: [{ name: 'Video', "
                 "extensions: ['mkv', 'mp4'] }] }); window.pickResult.finally(() => { window.pickSettled = true; });"
                 "return null;");
    // The user: the dialog appears, the path is typed into its location field and confirmed.
    std::string window_id;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         window_id.empty() && std::chrono::steady_clock::now() < bound;) {
        try {
            // A search that throws counts as "not there yet" and is tried again until the 30 s
            // bound.
            window_id = lorvek::testing::run_capture("xdotool search --name 'Pick a POV' 2>/dev/null | head -n 1");
        } catch (const std::exception&) {
        }
        while (!window_id.empty() && (window_id.back() == '\n')) window_id.pop_back();
        if (window_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(window_id.empty());
    // Without a window manager focus can lag behind; each try gives the dialog focus, replaces the
    // location text and confirms, until the page has its answer.
    bool settled = false;
    for (int i = 0; i < 8 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The path sits inside single quotes in a shell command, so it must not contain one. The
        // "|| true" keeps the command's exit status at zero when xdotool fails, for instance
        // because the dialog has already closed.
        lorvek::testing::run_capture("xdotool windowfocus --sync " + window_id +
                                     " key --clearmodifiers ctrl+l ctrl+a type --delay 5 '" + picked + "' 2>/dev/null || true");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lorvek::testing::run_capture("xdotool key --window " + window_id + " Return 2>/dev/null || true");
        // Gives the page 300 ms to receive the answer before the next try. With the two pauses
        // above, eight tries last at least 7.2 s.
        settled = driver_->run("await new Promise(r => setTimeout(r, 300)); return window.pickSettled === true;") == true;
    }
    ASSERT_TRUE(settled);
    // The promise has settled by now, so this returns at once, or reports the rejection. The grant
    // is asked for the path the dialog returned, not for the one typed.
    json r = driver_->run(R"(
        const path = await window.pickResult;
        return { path, granted: await window.__lorvek.invoke('test_is_granted', { path }) };)");
    EXPECT_EQ(r["path"], picked);
    EXPECT_EQ(r["granted"], true);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: the fixture starts this same executable as its window, and a copy started
    // that way would otherwise run the tests and open a window of its own.
    lorvek::testing::run_as_window_when_asked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
