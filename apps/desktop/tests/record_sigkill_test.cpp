// Reliability: a program that records (this test program again, started in its recording role,
// driving the back end through the dispatcher) is killed with SIGKILL mid-recording, ten times. Each
// capture must stay playable to within 2.5 s of where it was cut off, and the next buffered start must
// keep it as saved/recovered_….
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "app/path_grants.hpp"
#include "commands/capture/mp4_stream.hpp"
#include "commands/recordings/finish.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/recordings/sidecar.hpp"
#include "commands/record/state.hpp"
#include "core/files.hpp"
#include "ipc/dispatcher.hpp"
#include "support/command_call.hpp"
#include "support/env.hpp"
#include "support/role_cases.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek::commands::record;
using lorvek::ipc::Reply;
using lorvek::testing::BackgroundProcess;
using lorvek::testing::run_capture;
using lorvek::testing::ScopedEnv;
using lorvek::testing::TempDir;
using lorvek::testing::XvfbSession;
namespace fs = std::filesystem;
using Json = lorvek::core::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChildRoot = "LORVEK_TEST_RECORD_ROOT";

Reply call(lorvek::ipc::App& app, const std::string& name, Json args) {
    return lorvek::testing::call_command(app, name, std::move(args));
}

Json buffered_config(lorvek::app::PathGrants& grants, const std::string& root) {
    // The root is a folder the user picked, as a start requires.
    fs::create_directories(root);
    grants.grant_path(root);
    return Json{{"output_dir", root}, {"encoder", "cpu"}, {"framerate", 30}, {"capture_cursor", false}, {"buffer_mode", true}};
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

// The recording role: starts a buffered recording, says so, and records until it is killed.
LORVEK_ROLE_TEST(kChildRoot, RecorderKill, ChildRecordsUntilKilled) {
    const char* root = std::getenv(kChildRoot);
    lorvek::ipc::App app{lorvek::test::records()};
    auto* state = &app.state<RecorderState>();
    auto* grants = &app.state<lorvek::app::PathGrants>();
    Reply started = call(app, "start_recording", Json{{"config", buffered_config(*grants, root)}});
    ASSERT_EQ(started.kind, Reply::Kind::json) << started.text;
    pid_t ffmpeg = -1;
    {
        auto held = state->windows_session.lock();
        if (held && (*held)->has_value() && (**held)->child) ffmpeg = (**held)->child->pid();
    }
    std::ofstream(std::string(root) + "/started") << ffmpeg << "\n";
    std::this_thread::sleep_for(60s);  // the parent kills us long before this
    FAIL() << "was not killed";
}

TEST(RecorderKill, TenKillsLeavePlayableCapturesThatTheNextStartRecovers) {
    XvfbSession x(320, 240);
    TempDir logs;
    ScopedEnv timeline("LORVEK_TIMELINE_LOG", logs.path() + "/timeline.log");
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string root = dir.path() + "/root";
        fs::create_directories(root);
        pid_t ffmpeg = -1;
        std::chrono::steady_clock::time_point recording_since;
        {
            ScopedEnv role(kChildRoot, root);
            BackgroundProcess child({self, "--gtest_filter=RecorderKill.ChildRecordsUntilKilled"});
            const fs::path marker = fs::path(root) / "started";
            // The marker is complete once its pid line ends.
            std::string pid_line;
            for (const auto bound = std::chrono::steady_clock::now() + 60s;
                 !pid_line.ends_with('\n') && std::chrono::steady_clock::now() < bound;) {
                pid_line = lorvek::testing::read_file_or_empty(marker.string());
                if (!pid_line.ends_with('\n')) std::this_thread::sleep_for(50ms);
            }
            ASSERT_TRUE(pid_line.ends_with('\n')) << "the recording role never started";
            ffmpeg = std::stoi(pid_line);
            // A loaded machine starts ffmpeg late: count from the first fragment on disk, whose
            // length is what was recorded by then, not from the start call.
            const std::string capture = root + "/buffer/capture.mp4";
            double first_fragment = 0;
            for (int i = 0; i < 300 && first_fragment <= 0; ++i) {
                auto boxes = lorvek::commands::capture::list_top_level_boxes(capture);
                if (boxes && std::find(boxes->begin(), boxes->end(), "moof") != boxes->end())
                    first_fragment = std::stod(
                        run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + capture + "'"));
                else
                    std::this_thread::sleep_for(100ms);
            }
            ASSERT_GT(first_fragment, 0) << "no fragment was written within 30 s";
            recording_since = std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                     std::chrono::duration<double>(first_fragment));
            std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 250 * (round % 4)));
            ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
            const double recorded =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_since).count();
            child.stop();
            // ffmpeg outlives the program only until its pipes break: it ends once it has read to
            // the end of its input and its next write fails, however long that takes it.
            for (const auto bound = std::chrono::steady_clock::now() + 60s; alive(ffmpeg) && std::chrono::steady_clock::now() < bound;)
                std::this_thread::sleep_for(100ms);
            if (alive(ffmpeg) && comm_of(ffmpeg) == "ffmpeg") {
                ::kill(ffmpeg, SIGKILL);
                ADD_FAILURE() << "ffmpeg " << ffmpeg << " kept running after the program was killed";
            }

            ASSERT_TRUE(fs::exists(capture));
            EXPECT_EQ(run_capture("ffmpeg -v error -i '" + capture + "' -f null - 2>&1"), "") << "not playable";
            const double seconds =
                std::stod(run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + capture + "'"));
            EXPECT_GE(seconds, recorded - 2.5) << "recorded " << recorded << " s";
            EXPECT_FALSE(read_sidecar(fs::path(root) / "buffer")->ended_at_iso);
        }

        // The next buffered start keeps the cut-off capture as recovered_….
        lorvek::ipc::App app{lorvek::test::records()};
        auto* grants = &app.state<lorvek::app::PathGrants>();
        Reply next = call(app, "start_recording", Json{{"config", buffered_config(*grants, root)}});
        ASSERT_EQ(next.kind, Reply::Kind::json) << next.text;
        const Json status = Json::parse(next.text);
        ASSERT_TRUE(status.contains("kept_previous")) << next.text;
        const fs::path kept = status["kept_previous"].get<std::string>();
        EXPECT_EQ(kept.parent_path().parent_path(), fs::path(root) / "saved");
        EXPECT_TRUE(kept.parent_path().filename().string().starts_with("recovered_")) << kept;
        EXPECT_TRUE(fs::exists(sidecar_path(kept.parent_path())));
        EXPECT_EQ(call(app, "stop_recording", Json::object()).kind, Reply::Kind::json);
        // The background remux turns it into a regular MP4 before the folder goes.
        bool remuxed = false;
        for (const auto bound = std::chrono::steady_clock::now() + 60s; !remuxed && std::chrono::steady_clock::now() < bound;) {
            auto boxes = lorvek::commands::capture::list_top_level_boxes(kept);
            remuxed = boxes && std::find(boxes->begin(), boxes->end(), "moof") == boxes->end();
            if (!remuxed) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(remuxed);
        // The stop's own finish may still run ffprobe, which reads the environment the next round
        // changes.
        EXPECT_TRUE(lorvek::commands::record::wait_for_background_finishes(app.state<RecorderState>().files(), 120s)) << "a background finish still runs";
    }
}
