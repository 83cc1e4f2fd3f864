// The real program under a private Xvfb, driven through WebKitWebDriver: window "main", the
// bridge, the shell's permission table, the program's own scheme and the local-file scheme, link
// handling and the exit.
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using lorvek::testing::DrivenWindow;
using lorvek::testing::TempDir;
using lorvek::testing::wait_until_gone;
using lorvek::testing::WebDriverSession;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

std::string read_file(const fs::path& p) { return lorvek::testing::read_file_or_empty(p.string()); }

// The system browser is outside the program: a stand-in xdg-open first on PATH records what it
// was asked to open, and the creation mask it was started with.
void install_fake_xdg_open(const std::string& home) {
    const fs::path bin = fs::path(home) / "bin";
    fs::create_directories(bin);
    const fs::path script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\numask > \"" << home << "/opened-umask.txt\"\nprintf '%s\\n' \"$1\" >> \""
                          << home << "/opened.txt\"\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Started as a desktop starts programs: the program makes its own files private, but the
        // browser it opens links in is the user's and gets this mask.
        mask_was_ = ::umask(022);
        tools_ = new TempDir();
        install_fake_xdg_open(tools_->path());
        window_ = new DrivenWindow(kProgram);
        driver_ = window_->driver.get();
    }
    static void TearDownTestSuite() {
        delete window_;
        delete tools_;
        ::umask(mask_was_);
    }
    static json outcome(const std::string& expr) {
        return driver_->run("try { return { value: await (" + expr + ") }; } catch (e) { return { type: typeof e, rejected: e }; }");
    }
    static mode_t mask_was_;
    static TempDir* tools_;
    static DrivenWindow* window_;
    static WebDriverSession* driver_;
};
mode_t WindowTest::mask_was_ = 0;
TempDir* WindowTest::tools_ = nullptr;
DrivenWindow* WindowTest::window_ = nullptr;
WebDriverSession* WindowTest::driver_ = nullptr;

TEST_F(WindowTest, OpensWindowMainAndWritesAScreenshot) {
    // The document the window loaded; the interface may route on from there (history only).
    EXPECT_EQ(driver_->run("return performance.getEntriesByType('navigation')[0].name;"), "lorvek://app/");
    EXPECT_EQ(outcome("window.__lorvek.window.innerSize()")["value"], (json{{"width", 1400}, {"height", 900}}));
    EXPECT_EQ(outcome("window.__lorvek.window.title()")["value"], "Lorvek");
    EXPECT_EQ(outcome("window.__lorvek.invoke('shell:window.is_decorated')")["value"], false);
    EXPECT_EQ(outcome("window.__lorvek.invoke('shell:window.is_resizable')")["value"], true);
    // Two frames after load, so the screenshot shows the painted page.
    driver_->run("if (document.readyState !== 'complete') await new Promise(r => addEventListener('load', r));"
                 "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    fs::create_directories(LORVEK_ARTIFACTS_DIR);
    const std::string png = driver_->screenshot_png();
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(LORVEK_ARTIFACTS_DIR "/window-main.png", std::ios::binary) << png;
}

TEST_F(WindowTest, CommandsAnswerThroughTheBridge) {
    json sample = driver_->run(
        "const v = await window.__lorvek.invoke('clock_sample', {}); return { v, keys: Object.keys(v) };");
    ASSERT_TRUE(sample.contains("v")) << sample.dump();
    const json& v = sample["v"];
    EXPECT_EQ(sample["keys"], (json::array({"mono_ms", "wall_ms", "mono_basis"})));
    EXPECT_TRUE(v["mono_ms"].is_number_unsigned());
    EXPECT_GT(v["wall_ms"].get<std::uint64_t>(), 1'700'000'000'000u);
    EXPECT_EQ(v["mono_basis"], "instant");

    EXPECT_EQ(outcome("window.__lorvek.invoke('clock_sample ', {})"),
              (json{{"type", "string"}, {"rejected", "Command clock_sample  not found"}}));
    EXPECT_EQ(outcome("window.__lorvek.invoke('no_such_command')"),
              (json{{"type", "string"}, {"rejected", "Command no_such_command not found"}}));
    EXPECT_EQ(outcome("window.__lorvek.invoke('get_settings')")["value"]["hotkeys"], json::array());
}

TEST_F(WindowTest, ShellOperationsFollowThePermissionTable) {
    for (const char* refused : {"window.__lorvek.window.setTitle('x')", "window.__lorvek.window.setSize(10, 10)",
                                "window.__lorvek.opener.openUrl('https://example.invalid/')",
                                "window.__lorvek.invoke('shell:process.exit', {})"}) {
        json r = outcome(refused);
        ASSERT_EQ(r["type"], "string") << refused << " " << r.dump();
        EXPECT_NE(r["rejected"].get<std::string>().find("not allowed"), std::string::npos) << r.dump();
    }
    EXPECT_EQ(outcome("window.__lorvek.window.title()")["value"], "Lorvek");
    EXPECT_EQ(outcome("window.__lorvek.window.minimize()"), (json{{"value", nullptr}}));
    EXPECT_EQ(outcome("window.__lorvek.app.getIdentifier()")["value"], "com.tovik.lorvek");
    // Events from the page reach its own listeners.
    json r = driver_->run(R"(
        const got = [];
        const off = await window.__lorvek.listen('page-event', (e) => got.push(e.payload));
        await window.__lorvek.emit('page-event', { n: 1 });
        for (let i = 0; i < 50 && got.length < 1; i++) await new Promise(r => setTimeout(r, 20));
        off();
        return got;)");
    EXPECT_EQ(r, (json::array({{{"n", 1}}})));
}

TEST_F(WindowTest, ServesTheEmbeddedInterface) {
    json r = driver_->run(R"(
        const get = async (p) => { const res = await fetch(p); return { status: res.status, type: res.headers.get('content-type'), text: await res.text() }; };
        const index = await get('/index.html');
        const settings = await get('/settings');
        const deep = await get('/static/abc/session/def');
        const version = await get('/_app/version.json');
        const scripts = [...document.scripts].map(s => s.src)
            .concat([...document.querySelectorAll('link[rel=modulepreload]')].map(l => l.href)).filter(s => s);
        const script = scripts.length ? await get(scripts[0]) : null;
        return { index, settings: settings.text === index.text, settingsType: settings.type,
                 deep: deep.text === index.text, version, script };)");
    EXPECT_EQ(r["index"]["status"], 200);
    EXPECT_EQ(r["index"]["type"], "text/html");
    EXPECT_NE(r["index"]["text"].get<std::string>().find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(r["settings"], true);
    EXPECT_EQ(r["settingsType"], "text/html");
    EXPECT_EQ(r["deep"], true);
    EXPECT_EQ(r["version"]["type"], "application/json");
    EXPECT_TRUE(json::parse(r["version"]["text"].get<std::string>()).contains("version"));
    ASSERT_TRUE(r["script"].is_object());
    EXPECT_EQ(r["script"]["type"], "text/javascript");
}

TEST_F(WindowTest, LocalFilesServeOnlyMediaWithRanges) {
    // Inside the default recordings root; a media file elsewhere (not picked) is not served.
    const fs::path dir = fs::path(window_->home.path()) / "Videos" / "lorvek" / "media";
    fs::create_directories(dir);
    std::string clip(200000, '\0');
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i % 251);
    std::ofstream(dir / "CLIP.MP4", std::ios::binary) << clip;
    const fs::path elsewhere = fs::path(window_->home.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "THEIRS.MP4", std::ios::binary) << clip;
    fs::create_symlink(elsewhere / "THEIRS.MP4", dir / "out.mp4");
    std::ofstream(dir / "settings.json") << "{\"secret\":true}";
    fs::create_symlink(dir / "settings.json", dir / "disguised.mp4");
    fs::create_directories(dir / "folder.mkv");

    // Both addresses of a local file follow the same rules: the one the page is given (loopback, which
    // media elements can play) and the local-file scheme.
    json both = driver_->run(R"(
        const [dir] = arguments;
        const forms = { given: (p) => window.__lorvek.convertFileSrc(p),
                        scheme: (p) => 'lorvek-file://localhost/' + encodeURIComponent(p) };
        const out = {};
        for (const [name, address] of Object.entries(forms)) {
            const get = async (path, range) => {
                const res = await fetch(address(path), range ? { headers: { Range: range } } : {});
                const body = new Uint8Array(await res.arrayBuffer());
                return { status: res.status, range: res.headers.get('content-range'), type: res.headers.get('content-type'),
                         len: body.length, first: body.length ? body[0] : null };
            };
            out[name] = {
                whole: await get(dir + '/CLIP.MP4'),
                part: await get(dir + '/CLIP.MP4', 'bytes=1000-1999'),
                tail: await get(dir + '/CLIP.MP4', 'bytes=-10'),
                past: await get(dir + '/CLIP.MP4', 'bytes=300000-'),
                json: await get(dir + '/settings.json'),
                link: await get(dir + '/disguised.mp4'),
                folder: await get(dir + '/folder.mkv'),
                parent: await get(dir + '/../media/CLIP.MP4'),
                missing: await get(dir + '/missing.webm'),
                outside: await get(arguments[1] + '/THEIRS.MP4'),
                out_link: await get(dir + '/out.mp4'),
            };
        }
        // Without this run's secret the loopback port serves nothing.
        const given = window.__lorvek.convertFileSrc(dir + '/CLIP.MP4');
        const guessed = given.replace(/\/[0-9a-f]{32}\//, '/00000000000000000000000000000000/');
        out.guessed = (await fetch(guessed)).status;
        return out;)",
                             json::array({dir.string(), elsewhere.string()}));
    ASSERT_FALSE(both.contains("thrown")) << both.dump();
    EXPECT_EQ(both["guessed"], 404);
    for (const char* form : {"given", "scheme"}) {
        SCOPED_TRACE(form);
        const json& r = both[form];
        EXPECT_EQ(r["whole"]["status"], 200) << r.dump();
        EXPECT_EQ(r["whole"]["len"], 200000);
        EXPECT_EQ(r["whole"]["type"], "video/mp4");
        EXPECT_EQ(r["part"]["status"], 206);
        EXPECT_EQ(r["part"]["range"], "bytes 1000-1999/200000");
        EXPECT_EQ(r["part"]["len"], 1000);
        EXPECT_EQ(r["part"]["first"], 1000 % 251);
        EXPECT_EQ(r["tail"]["status"], 206);
        EXPECT_EQ(r["tail"]["range"], "bytes 199990-199999/200000");
        EXPECT_EQ(r["past"]["status"], 416);
        EXPECT_EQ(r["json"]["status"], 403);
        EXPECT_EQ(r["link"]["status"], 403);
        EXPECT_EQ(r["folder"]["status"], 403);
        EXPECT_EQ(r["parent"]["status"], 403);
        EXPECT_EQ(r["missing"]["status"], 404);
        EXPECT_EQ(r["outside"]["status"], 403);
        EXPECT_EQ(r["out_link"]["status"], 403);
    }
}

TEST_F(WindowTest, NavigationStaysHomeAndLinksGoToTheSystemBrowser) {
    // The interface routes itself inside the program's origin (to the sign-in screen when signed out).
    json r = driver_->run(R"(
        const before = location.href;
        for (const [id, href, target] of [['outside', 'https://example.invalid/page', ''],
                                          ['blank', 'mailto:raid@example.invalid', '_blank'],
                                          ['script', 'javascript:void(0)', '_blank']]) {
            const a = document.createElement('a');
            Object.assign(a, { id, href, target, textContent: id });
            a.style.display = 'block';
            document.body.prepend(a);
        }
        const popup = window.open('https://example.invalid/popup');
        location.href = 'https://example.invalid/scripted';
        await new Promise(r => setTimeout(r, 300));
        return { popup: popup === null, href: location.href, before };)");
    EXPECT_EQ(r["popup"], true);
    const std::string home = r["before"].get<std::string>();
    EXPECT_EQ(home.rfind("lorvek://app/", 0), 0u) << home;
    EXPECT_EQ(r["href"], home);
    // Scripted clicks carry no gesture of the user's: none of them opens anything. One real click
    // whose handler clicks twenty more links opens one address, no more.
    driver_->run(R"(
        const burst = document.createElement('a');
        Object.assign(burst, { id: 'burst', href: 'https://example.invalid/burst-0', textContent: 'burst' });
        burst.style.display = 'block';
        burst.onclick = () => {
            for (let i = 1; i <= 20; i++) Object.assign(document.createElement('a'), { href: 'https://example.invalid/burst-' + i }).click();
        };
        document.body.prepend(burst);
        for (let i = 0; i < 20; i++) Object.assign(document.createElement('a'), { href: 'https://example.invalid/scripted-' + i }).click();
        return null;)");
    const fs::path opened = fs::path(tools_->path()) / "opened.txt";
    {
        json el = driver_->command("POST", "/element", {{"using", "css selector"}, {"value", "#burst"}});
        driver_->command("POST", "/element/" + el.begin().value().get<std::string>() + "/click");
    }
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         read_file(opened).empty() && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)driver_->run("return 1;");  // a round trip after the click's navigations were decided
    const std::string burst = read_file(opened);
    EXPECT_EQ(std::count(burst.begin(), burst.end(), '\n'), 1) << burst;
    EXPECT_EQ(burst.find("scripted"), std::string::npos) << burst;
    EXPECT_EQ(burst.rfind("https://example.invalid/burst-", 0), 0u) << burst;
    EXPECT_EQ(read_file(fs::path(tools_->path()) / "opened-umask.txt"), "0022\n");
    fs::remove(opened);
    // Real clicks on the links: web and mail links go to the system's handlers, nothing else does.
    // A click soon after an opened link may count as the same gesture, so each link is clicked
    // until its address arrives (bounded).
    auto click = [&](const char* link) {
        json el = driver_->command("POST", "/element", {{"using", "css selector"}, {"value", link}});
        driver_->command("POST", "/element/" + el.begin().value().get<std::string>() + "/click");
    };
    auto click_until_opened = [&](const char* link, const std::string& address) {
        for (int i = 0; i < 100 && read_file(opened).find(address) == std::string::npos; ++i) {
            click(link);
            for (int w = 0; w < 5 && read_file(opened).find(address) == std::string::npos; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    click_until_opened("#outside", "https://example.invalid/page");
    click("#script");
    click_until_opened("#blank", "mailto:raid@example.invalid");
    const std::string expected = "https://example.invalid/page\nmailto:raid@example.invalid\n";
    EXPECT_EQ(read_file(opened), expected);
    EXPECT_EQ(driver_->run("await new Promise(r => setTimeout(r, 200)); return location.href;"), home);
}

// The interface measures a recording's length with a media element on the local-file address.
TEST_F(WindowTest, MediaElementsPlayLocalFiles) {
    fs::create_directories(window_->home.path() + "/Videos/lorvek");
    const std::string clip = window_->home.path() + "/Videos/lorvek/Pull 3.MP4";
    lorvek::testing::run_capture("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 2 "
                                 "-pix_fmt yuv420p -c:v libx264 -movflags +faststart '" + clip + "'");
    json r = driver_->run(R"(
        const v = document.createElement('video');
        v.muted = true;
        v.preload = 'metadata';
        const done = new Promise((ok) => {
            v.onloadedmetadata = () => ok({ duration: v.duration, width: v.videoWidth });
            v.onerror = () => ok({ error: v.error ? v.error.code : -1 });
            setTimeout(() => ok({ timeout: true }), 15000);
        });
        v.src = window.__lorvek.convertFileSrc(arguments[0]);
        document.body.appendChild(v);
        const out = await done;
        v.remove();
        return out;)",
                          json::array({clip}));
    ASSERT_TRUE(r.contains("duration")) << r.dump();
    EXPECT_NEAR(r["duration"].get<double>(), 2.0, 0.1);
    EXPECT_EQ(r["width"], 320);
}

// The page's title bar follows the window's size.
TEST_F(WindowTest, ResizesReachThePage) {
    driver_->run("window.sizes = []; window.offResize = await window.__lorvek.window.onResized((e) => window.sizes.push(e.payload)); return null;");
    const std::string id = lorvek::testing::run_capture("xdotool search --name '^Lorvek$' | head -n 1");
    lorvek::testing::run_capture("xdotool windowsize " + id.substr(0, id.find('\n')) + " 1000 700");
    json r = driver_->run(R"(
        for (let i = 0; i < 100 && !window.sizes.some(s => s.width === 1000); i++) await new Promise(r => setTimeout(r, 20));
        window.offResize();
        return window.sizes.find(s => s.width === 1000) || window.sizes;)");
    EXPECT_EQ(r, (json{{"width", 1000}, {"height", 700}}));
    lorvek::testing::run_capture("xdotool windowsize " + id.substr(0, id.find('\n')) + " 1400 900");
}

// Local mode keeps the imitated service in IndexedDB and the interface keeps its choices in
// localStorage: both work on the program's own origin, and the origin is a secure context.
TEST_F(WindowTest, WebStorageWorksOnTheOwnOrigin) {
    json r = driver_->run(R"(
        localStorage.setItem('lorvek:probe', 'kept');
        const db = await new Promise((ok, fail) => {
            const req = indexedDB.open('lorvek-probe', 1);
            req.onupgradeneeded = () => req.result.createObjectStore('items');
            req.onsuccess = () => ok(req.result);
            req.onerror = () => fail(String(req.error));
        });
        await new Promise((ok, fail) => { const tx = db.transaction('items', 'readwrite'); tx.objectStore('items').put({ n: 7 }, 'a'); tx.oncomplete = ok; tx.onerror = () => fail(String(tx.error)); });
        const got = await new Promise((ok) => { const q = db.transaction('items').objectStore('items').get('a'); q.onsuccess = () => ok(q.result); });
        db.close();
        return { local: localStorage.getItem('lorvek:probe'), got, secure: window.isSecureContext, subtle: typeof crypto.subtle };)");
    EXPECT_EQ(r["local"], "kept") << r.dump();
    EXPECT_EQ(r["got"], (json{{"n", 7}}));
    EXPECT_EQ(r["secure"], true);
    EXPECT_EQ(r["subtle"], "object");
}

TEST_F(WindowTest, MouseBackAndForwardButtonsAreCancelled) {
    json r = driver_->run(R"(
        const fire = (button) => {
            const e = new MouseEvent('mouseup', { button, bubbles: true, cancelable: true });
            document.body.dispatchEvent(e);
            return e.defaultPrevented;
        };
        return [0, 1, 2, 3, 4].map(fire);)");
    EXPECT_EQ(r, (json::array({false, false, false, true, true})));
}

// Closing the window ends the loop (unless the page holds the close); the exit steps run and the
// process ends by itself.
TEST(WindowExitTest, ClosingTheWindowRunsTheExitStepsAndEndsTheProcess) {
    DrivenWindow window(kProgram);
    WebDriverSession& driver = *window.driver;
    const std::string& home = window.home.path();
    const fs::path log = fs::path(home) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    // The page may hold the close (the exit guard does while uploads run); the second close goes through.
    json held = driver.run(R"(
        window.closeRequests = 0;
        await window.__lorvek.window.onCloseRequested((e) => { if (++window.closeRequests === 1) e.preventDefault(); });
        await window.__lorvek.window.close();
        for (let i = 0; i < 50 && window.closeRequests < 1; i++) await new Promise(r => setTimeout(r, 20));
        await new Promise(r => setTimeout(r, 200));
        return window.closeRequests;)");
    EXPECT_EQ(held, 1);
    EXPECT_EQ(read_file(log).find("The event loop has ended"), std::string::npos);
    driver.run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
    std::string text;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < bound;) {
        text = read_file(log);
        if (text.find("Exit steps done") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const size_t ended = text.find("The event loop has ended");
    const size_t done = text.find("Exit steps done");
    ASSERT_NE(ended, std::string::npos) << text;
    ASSERT_NE(done, std::string::npos) << text;
    EXPECT_LT(ended, done);
    // The process is gone (or only waits to be reaped by the driver).
    const size_t at = text.find("pid ");
    ASSERT_NE(at, std::string::npos);
    const pid_t pid = static_cast<pid_t>(std::stol(text.substr(at + 4)));
    EXPECT_TRUE(wait_until_gone(pid));
}

// The shell hands a close to the page while it holds a listener for it, but the page may have dropped
// that listener in the meantime (a close guard that is replaced, or no longer needed, drops its listener
// as soon as it is in place). Such a close is not lost: the window closes and the process ends.
TEST(WindowExitTest, ACloseReachingThePageAfterItsListenerWasDroppedStillEndsTheProcess) {
    DrivenWindow window(kProgram);
    WebDriverSession& driver = *window.driver;
    const std::string& home = window.home.path();
    const fs::path log = fs::path(home) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    // The listen and the close leave in one turn, so the shell has the listener when the close comes;
    // the page drops the listener the moment the shell's answer arrives, before the close reaches it.
    driver.run(R"(
        setTimeout(() => {
            window.__lorvek.window.onCloseRequested((e) => e.preventDefault()).then((un) => un());
            window.__lorvek.window.close();
        }, 100);
        return null;)");
    std::string text;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < bound;) {
        text = read_file(log);
        if (text.find("Exit steps done") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(text.find("Exit steps done"), std::string::npos) << text;
    const size_t at = text.find("pid ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(wait_until_gone(static_cast<pid_t>(std::stol(text.substr(at + 4)))));
}

// On a screen smaller than the window asks for, the window opens cut to the screen: none of the page
// lies beyond its edges.
TEST(WindowSizeTest, OnASmallScreenTheWindowOpensWithinIt) {
    lorvek::testing::XvfbSession xvfb(1280, 720);
    TempDir home;
    lorvek::testing::use_private_home(home.path());
    WebDriverSession driver(kProgram, {"--automation"}, home.path() + "/webdriver.log");
    ASSERT_EQ(driver.run(lorvek::testing::page::kWaitForBridge), "object");
    const json size = driver.run("return await window.__lorvek.window.innerSize();");
    EXPECT_EQ(size, (json{{"width", 1280}, {"height", 720}}));
    EXPECT_EQ(driver.run("return [innerWidth, innerHeight];"), json::array({1280, 720}));
}

// A restart asked for by the page runs the exit steps, then the program starts anew in the same
// process (same pid, same arguments).
TEST(WindowRestartTest, RestartRunsTheExitStepsThenStartsAnew) {
    DrivenWindow window(kProgram);
    WebDriverSession& driver = *window.driver;
    const std::string& home = window.home.path();
    const fs::path log = fs::path(home) / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
    driver.run("setTimeout(() => window.__lorvek.process.restart(), 100); return null;");
    std::string text;
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         count("starting, pid") < 2 && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        text = read_file(log);
    }
    ASSERT_EQ(count("starting, pid"), 2u) << text << read_file(home + "/webdriver.log");
    const size_t first = text.find("starting, pid "), second = text.find("starting, pid ", first + 1);
    const size_t done = text.find("Exit steps done");
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(first, done);
    EXPECT_LT(done, second);
    auto pid_at = [&](size_t at) { return std::stol(text.substr(at + 14)); };
    EXPECT_EQ(pid_at(first), pid_at(second));
    // The new instance is ours to end.
    const pid_t pid = static_cast<pid_t>(pid_at(second));
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until_gone(pid));
}

}  // namespace
