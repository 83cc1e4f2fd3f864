// While a buffered recording runs, a script in the page keeps the heaviest mix of calls in flight
// (support/control_flood.hpp) and, right before each of start, save_buffer and stop, sends a burst of
// listings of a root with many sessions. Each control call answers, and before the burst sent ahead
// of it has: it is not queued behind the page's calls. The recording's own finish comes while the
// flood still runs. How long control takes under the flood, against the 1 s it must answer in, is
// bench/control_flood_bench.cpp's figure; here it is printed.
#include "commands/capture/mp4_stream.hpp"
#include "support/control_flood.hpp"
#include "support/page_scripts.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace lt = lorvek::testing;
namespace cf = lorvek::testing::control_flood;
using lt::page::kTimedCall;
using lt::wait_for;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";
constexpr int kBurst = 40;
// A hang bound only: control's time is the bench's figure.
constexpr double kHangMs = 30000;

bool plain_mp4(const std::string& file) {
    auto boxes = lorvek::commands::capture::list_top_level_boxes(file);
    return boxes && std::find(boxes->begin(), boxes->end(), "moov") != boxes->end() &&
           std::find(boxes->begin(), boxes->end(), "moof") == boxes->end();
}

}  // namespace

TEST(ControlFlood, StartSaveAndStopAnswerAheadOfTheHeaviestMix) {
    lt::DrivenWindow window(kProgram);
    const fs::path root = fs::path(window.home.path()) / "Videos" / "lorvek";
    const json flood_args = cf::make_flood_files(root, 4000);
    ASSERT_FALSE(flood_args.is_null()) << "ffmpeg could not make the captures to finish";
    auto& driver = *window.driver;
    auto control = [&](const std::string& cmd, json args) {
        return driver.run(cf::kCallBehindBurst, json::array({cmd, std::move(args), kBurst}));
    };

    // Quiet first, for the figures printed below.
    const json config = {{"output_dir", root.string()}, {"encoder", "cpu"}, {"framerate", 15},
                         {"capture_cursor", false}, {"buffer_mode", true}};
    const json quiet_start = driver.run(kTimedCall, json::array({"start_recording", json{{"config", config}}}));
    ASSERT_EQ(quiet_start["value"]["recording"], true) << quiet_start.dump();
    const std::string capture = quiet_start["value"]["file_path"].get<std::string>();
    ASSERT_TRUE(lt::wait_for_media(capture, 2, 90s));
    const json quiet_save = driver.run(kTimedCall, json::array({"save_buffer", json{{"seconds", 1}}}));
    ASSERT_TRUE(quiet_save["value"].is_string()) << quiet_save.dump();
    const json quiet_stop = driver.run(kTimedCall, json::array({"stop_recording", json::object()}));
    ASSERT_FALSE(quiet_stop.contains("rejected")) << quiet_stop.dump();
    ASSERT_TRUE(wait_for([&] { return plain_mp4(capture); }, 120s));

    ASSERT_EQ(driver.run(cf::kFlood, flood_args), cf::kLanes);
    // The flood is under way before control is asked: some of every slow kind answered.
    ASSERT_TRUE(wait_for([&] {
        return driver.run("const f = window.__flood; return ['get_recent_recordings', 'finish_recording_file', "
                          "'read_file_range', 'get_encoder_info'].every((c) => (f.ok[c] || 0) + (f.refused[c] || 0) > 0);") == true;
    }, 120s)) << driver.run("return window.__flood;").dump();

    const json started = control("start_recording", json{{"config", config}});
    ASSERT_EQ(started["value"]["recording"], true) << started.dump();
    ASSERT_TRUE(lt::wait_for_media(capture, 2, 90s));
    const json saved = control("save_buffer", json{{"seconds", 1}});
    ASSERT_TRUE(saved["value"].is_string()) << saved.dump();
    const json stopped = control("stop_recording", json::object());
    ASSERT_FALSE(stopped.contains("rejected")) << stopped.dump();
    // The recording's own finish comes while the flood still runs.
    const bool finished = wait_for([&] { return plain_mp4(capture); }, 120s);
    const json flood = driver.run("window.__flood.stop = true; return window.__flood;");

    std::printf("quiet: start %.0f ms, save %.0f ms, stop %.0f ms; under the flood: start %.0f ms, save %.0f ms, "
                "stop %.0f ms, ahead of %d, %d, %d of the %d listings sent before each; %s\n",
                quiet_start["ms"].get<double>(), quiet_save["ms"].get<double>(), quiet_stop["ms"].get<double>(),
                started["ms"].get<double>(), saved["ms"].get<double>(), stopped["ms"].get<double>(),
                kBurst - started["before"].get<int>(), kBurst - saved["before"].get<int>(),
                kBurst - stopped["before"].get<int>(), kBurst, flood.dump().c_str());
    EXPECT_TRUE(finished) << "the recording's own finish waited behind the page's";
    EXPECT_TRUE(fs::is_regular_file(saved["value"].get<std::string>()));
    for (const json* answer : {&started, &saved, &stopped}) {
        EXPECT_LT((*answer)["before"].get<int>(), kBurst) << "answered only after the page's burst: " << answer->dump();
        EXPECT_LT((*answer)["ms"].get<double>(), kHangMs) << answer->dump();
    }
    EXPECT_EQ(flood["other"], json::array()) << flood.dump();
    EXPECT_GT(flood["ok"].value("get_recent_recordings", 0), 0) << flood.dump();
    ASSERT_TRUE(wait_for([&] { return driver.run("return window.__flood.lanes;") == 0; }, 120s));
}
