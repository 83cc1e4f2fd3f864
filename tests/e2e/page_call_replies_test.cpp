// The program's own process outlives a flood of page calls with large and slow answers while it
// records: the page reads a combat-log-sized text again and again (as an ACT import does) and lists
// the recent captures over hundreds of session folders, 20 calls in flight. Every answer reaches the
// page; the program stays up and the recording is whole. (An answer handed to WebKit as an engine
// value the shell then let go of corrupted the program's heap: it died within seconds of this flood.)
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace lt = lorvek::testing;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

bool alive(pid_t pid) {
    const std::string stat = lt::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// `reads` whole reads of arguments[0] (the back end takes a few at once and refuses the rest, which
// are asked again) beside listings of the recent captures, 20 calls in flight in all, until every
// read has been answered. Counts every outcome.
constexpr const char* kFlood = R"(
    const [log, reads, logBytes] = arguments;
    const invoke = window.__lorvek.invoke;
    const f = { read: 0, listed: 0, refused: 0, other: [] };
    await new Promise((done) => {
        let started = 0;
        const readOne = () => {
            if (started === reads) return;
            started++;
            invoke('read_text_file', { filePath: log }).then(
                (t) => { if (t.length === logBytes) f.read++; else f.other.push('read ' + t.length); },
                (e) => {
                    if (String(e).startsWith('Too many file reads')) { f.refused++; started--; }
                    else f.other.push(String(e));
                }).finally(() => (f.read + f.other.length === reads ? done() : readOne()));
        };
        const listOne = () => {
            if (f.read + f.other.length === reads) return;
            invoke('get_recent_recordings').then(
                (l) => { if (Array.isArray(l) && l.length === 12) f.listed++; else f.other.push('listed ' + JSON.stringify(l)); },
                (e) => f.other.push(String(e))).finally(listOne);
        };
        for (let i = 0; i < 4; i++) readOne();
        for (let i = 0; i < 16; i++) listOne();
    });
    return f;)";

}  // namespace

TEST(PageCallReplies, LargeAndSlowAnswersInFloodWhileRecording) {
    lt::DrivenWindow window(kProgram);
    const std::string home = window.home.path();
    const pid_t program = lt::program_pid(kProgram, home);
    ASSERT_GT(program, 0);
    auto& driver = *window.driver;
    const fs::path root = fs::path(home) / "Videos" / "lorvek";
    for (int i = 0; i < 300; ++i) {
        const fs::path session = root / ("session-" + std::to_string(i));
        fs::create_directories(session);
        std::ofstream(session / "pov.mp4") << "x";
    }
    // About 1 MiB of network-log lines, as a raid night's ACT log holds.
    const fs::path log = root / "act" / "Network_30000_20261215.log";
    fs::create_directories(log.parent_path());
    std::size_t log_bytes = 0;
    {
        std::ofstream out(log);
        for (int i = 0; log_bytes < 1024 * 1024; ++i) {
            const std::string line = "21|2026-12-15T21:04:" + std::to_string(10 + i % 50) +
                                     ".1230000+01:00|10" + std::to_string(100000 + i) + "|Tank|2B7|Attack|40001234|Gaia|710003|0|\n";
            out << line;
            log_bytes += line.size();
        }
    }

    const json started = driver.run("return await window.__lorvek.invoke('start_recording', {config: arguments[0]});",
                                     json::array({json{{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 15},
                                                       {"capture_cursor", false}, {"buffer_mode", false}}}));
    ASSERT_EQ(started["recording"], true) << started.dump();
    const std::string capture =
        driver.run("return (await window.__lorvek.invoke('get_recording_status')).file_path;").get<std::string>();

    const json flood = driver.run(kFlood, json::array({log.string(), 30, log_bytes}));
    std::printf("flood: %s\n", flood.dump().c_str());
    EXPECT_EQ(flood["read"], 30) << flood.dump();
    EXPECT_GT(flood["listed"].get<int>(), 0) << flood.dump();
    EXPECT_EQ(flood["other"], json::array()) << flood.dump();
    ASSERT_TRUE(alive(program));

    const json stopped = driver.run("return await window.__lorvek.invoke('stop_recording');");
    EXPECT_FALSE(stopped.is_object() && stopped.contains("thrown")) << stopped.dump();
    EXPECT_TRUE(alive(program));
    EXPECT_GT(lt::media_seconds(capture), 1.0) << capture;
}
