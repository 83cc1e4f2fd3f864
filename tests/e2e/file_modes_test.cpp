// What the program makes is the user's alone, whatever creation mask it was started with: the real
// program, started with an open mask (022) as a desktop starts it, records, saves a clip, exports,
// stores its settings and tokens and exits; then every folder it made under the home is 0700 and
// every file 0600 (its configuration, logs, the web engine's data and cache, the recordings, what
// ffmpeg wrote), while the folders that were there before it, the user's shared recordings folder
// among them, keep their modes.
#include "support/page_scripts.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <sys/stat.h>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

constexpr const char* kCall = R"(
    const [cmd, args] = arguments;
    try { return { value: await window.__lorvek.invoke(cmd, args) }; }
    catch (e) { return { rejected: String(e && e.message || e) }; })";

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// The creation mask a test runs under, given back at its end.
struct CreationMask {
    explicit CreationMask(mode_t mask) : was(::umask(mask)) {}
    ~CreationMask() { ::umask(was); }
    mode_t was;
};

}  // namespace

TEST(FileModes, WhatTheProgramMakesIsPrivateAndWhatWasThereKeepsItsMode) {
    CreationMask open_mask(022);
    lt::XvfbSession xvfb(1280, 720);
    lt::TempDir home;
    lt::use_private_home(home.path());
    const fs::path h = home.path();
    // The default recordings folder exists already, shared with the user's group and others.
    const fs::path root = h / "Videos" / "lorvek";
    fs::create_directories(root);
    fs::permissions(h / "Videos", fs::perms(0755));
    fs::permissions(root, fs::perms(0755));
    std::map<fs::path, unsigned> before;
    for (const fs::path& p : {h, h / "Videos", root}) before[p] = mode_of(p);

    {
        lt::WebDriverSession driver(kProgram, {"--automation"}, (h / "webdriver.log").string());
        ASSERT_EQ(driver.run(lt::page::kWaitForBridge), "object");
        auto call = [&](const std::string& cmd, const json& args = json::object()) {
            const json r = driver.run(kCall, json::array({cmd, args}));
            EXPECT_FALSE(r.contains("rejected")) << cmd << ": " << r.dump();
            return r.value("value", json());
        };
        auto record = [&](bool buffer) {
            const json started = call("start_recording", {{"config",
                                                           {{"output_dir", root.string()},
                                                            {"encoder", "cpu"},
                                                            {"framerate", 15},
                                                            {"capture_cursor", false},
                                                            {"buffer_mode", buffer}}}});
            EXPECT_EQ(started["recording"], true) << started.dump();
            const std::string capture = call("get_recording_status")["file_path"].get<std::string>();
            EXPECT_TRUE(lt::wait_for_media(capture, 2, 90s)) << capture;
            return capture;
        };
        const std::string continuous = record(false);
        call("stop_recording");
        // ffmpeg writes the export, into a folder the program makes for it.
        call("export_clip", {{"inputUrl", continuous}, {"startSecs", 0}, {"durationSecs", 1},
                             {"outputPath", (root / "exports" / "clip.mp4").string()}});
        record(true);
        const json saved = call("save_buffer", {{"seconds", 1}, {"label", "pull"}});
        EXPECT_TRUE(saved.is_string()) << saved.dump();
        call("stop_recording");
        call("set_act_ws_url", {{"url", "ws://127.0.0.1:10501/ws"}});
        call("store_tokens", {{"token", "access"}, {"refreshToken", "refresh"}});

        // Closed by the page; the exit steps finish what is left before the process ends.
        driver.run("setTimeout(() => window.__lorvek.window.close(), 100); return null;");
        const fs::path log = h / "XDG_STATE_HOME/com.tovik.lorvek/logs/lorvek.log";
        EXPECT_TRUE(lt::wait_for([&] { return lt::read_file_or_empty(log.string()).find("Exit steps done") != std::string::npos; }, 90s));
    }

    // Every folder and file below the home that was not there before, by kind.
    std::vector<std::string> loose;
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(h, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        // The driver's log is the test's, and the session bus's address file is the bus's (the driver,
        // started with the test's mask, launches the bus before the program runs).
        if (before.contains(p) || p == h / "webdriver.log" || p == h / ".dbus") {
            if (p == h / ".dbus") it.disable_recursion_pending();
            continue;
        }
        const auto kind = it->symlink_status(ec).type();
        if (kind != fs::file_type::directory && kind != fs::file_type::regular) continue;
        names.insert(fs::relative(p, h).string());
        const unsigned want = kind == fs::file_type::directory ? 0700 : 0600;
        if (const unsigned got = mode_of(p); got != want) loose.push_back(octal(got) + " " + fs::relative(p, h).string());
    }
    ASSERT_FALSE(ec) << ec.message();
    std::string listed;
    for (const auto& n : loose) listed += n + "\n";
    EXPECT_TRUE(loose.empty()) << listed;

    // The walk saw what each part of the program makes (so a file that moved cannot pass unseen).
    auto seen = [&](const std::string& prefix, const std::string& suffix) {
        for (const auto& n : names)
            if (n.starts_with(prefix) && n.ends_with(suffix)) return true;
        return false;
    };
    const std::vector<std::pair<std::string, std::string>> made = {
        {"XDG_CONFIG_HOME/com.tovik.lorvek", "settings.json"},
        {"XDG_CONFIG_HOME/lorvek", "tokens.json"},
        {"XDG_CONFIG_HOME/lorvek", "recording-timeline.log"},
        {"XDG_STATE_HOME/com.tovik.lorvek/logs", "lorvek.log"},
        {"XDG_DATA_HOME/com.tovik.lorvek", ""},  // the web engine's data
        {"XDG_CACHE_HOME/com.tovik.lorvek", ""},  // and its cache
        {"XDG_", "hsts-storage.sqlite"},
        {"Videos/lorvek/recording_", "/capture.mp4"},
        {"Videos/lorvek/recording_", "/recording.lorvek.json"},
        {"Videos/lorvek/buffer", "/capture.mp4"},
        {"Videos/lorvek/saved/pull_", ".mp4"},
        {"Videos/lorvek/exports", "/clip.mp4"},
    };
    for (const auto& [prefix, suffix] : made) EXPECT_TRUE(seen(prefix, suffix)) << prefix << "…" << suffix << "\n" << listed;

    // What was there before keeps its mode, the shared recordings folder included.
    for (const auto& [p, mode] : before) EXPECT_EQ(octal(mode_of(p)), octal(mode)) << p;
}
