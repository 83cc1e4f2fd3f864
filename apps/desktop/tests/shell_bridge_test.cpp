// The command bridge end to end: the real shell and WebKitGTK under a private Xvfb, driven through
// WebKitWebDriver. This program is itself the driven window (see support/window_mode.hpp), so it can
// offer a raw-bytes command, a task and a back-end event beside the real table.
#include "support/sessions.hpp"
#include "support/webdriver.hpp"
#include "support/window_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using lorvek::testing::TempDir;
using lorvek::testing::WebDriverSession;
using lorvek::testing::XvfbSession;
using nlohmann::json;

namespace {

class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new XvfbSession(1600, 1000);
        home_ = new TempDir();
        lorvek::testing::use_private_home(home_->path());
        driver_ = new WebDriverSession(std::filesystem::canonical("/proc/self/exe").string(), {"--automation"},
                                       home_->path() + "/webdriver.log");
        json ready = driver_->run(
            "for (let i = 0; i < 100 && !window.__lorvek; i++) await new Promise(r => setTimeout(r, 50));"
            "return typeof window.__lorvek;");
        ASSERT_EQ(ready, "object");
    }
    static void TearDownTestSuite() {
        delete driver_;
        delete home_;
        delete xvfb_;
    }
    static XvfbSession* xvfb_;
    static TempDir* home_;
    static WebDriverSession* driver_;
};
XvfbSession* BridgeTest::xvfb_ = nullptr;
TempDir* BridgeTest::home_ = nullptr;
WebDriverSession* BridgeTest::driver_ = nullptr;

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
    json r = driver_->run(R"(
        const t0 = performance.now();
        const [a, b] = await Promise.all([
            window.__lorvek.invoke('test_task', { ms: 300 }),
            window.__lorvek.invoke('test_task', { ms: 300 })]);
        return { a, b, elapsed: performance.now() - t0 };)");
    EXPECT_EQ(r["a"], (json{{"slept_ms", 300}}));
    EXPECT_EQ(r["b"], (json{{"slept_ms", 300}}));
    // Both ran at once on the runtime, not one after the other on the main thread.
    EXPECT_LT(r["elapsed"].get<double>(), 590.0);
}

TEST_F(BridgeTest, RejectionsArePlainStrings) {
    json r = driver_->run(R"(
        const outcome = async (p) => { try { return { value: await p }; } catch (e) { return { type: typeof e, e }; } };
        return {
            unknown: await outcome(window.__lorvek.invoke('Clock_sample', {})),
            badArgs: await outcome(window.__lorvek.invoke('test_bytes', { len: -1 })),
            missing: await outcome(window.__lorvek.invoke('test_task', {})),
            taskBadArgs: await outcome(window.__lorvek.invoke('test_task', { ms: 1.5 })),
            bytesBody: await outcome(window.__lorvek.invoke('test_task', new Uint8Array([1, 2, 3]))),
        };)");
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
    ASSERT_EQ(r.size(), 1u) << r.dump();
    EXPECT_EQ(r[0]["event"], "hotkey-action");
    EXPECT_EQ(r[0]["payload"], (json{{"action", "lorvek.stop"}, {"pressed_at_ms", 7}}));
    EXPECT_TRUE(r[0]["id"].is_number());
}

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
    EXPECT_NE(r["direct"].get<std::string>().find("not allowed"), std::string::npos) << r.dump();
}

}  // namespace

int main(int argc, char** argv) {
    lorvek::testing::run_as_window_when_asked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
