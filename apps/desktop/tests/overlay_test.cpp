// The overlay client against a stand-in overlay program: a script that records how it was started and
// every line it reads, and answers --probe the way the mode file tells it to.
#include "commands/overlay/overlay.hpp"
#include "core/files.hpp"
#include "support/sessions.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace lorvek::commands::overlay;
namespace fs = std::filesystem;
namespace json = lorvek::core::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStandIn = R"SH(#!/bin/bash
dir="${0%/*}"
if [ "$1" = "--probe" ]; then
  case "$(cat "$dir/probe-mode" 2>/dev/null)" in
    hang) echo $$ > "$dir/probe.pid"; exec sleep 30 ;;
    fail) echo '{"backend":"x11"}'; exit 1 ;;
    garbage) echo 'not json'; exit 0 ;;
  esac
  echo x >> "$dir/probe-runs"
  echo '{"backend":"x11","layer_shell":false,"exclude_from_capture":false,"monitors":[{"name":null,"width":1280,"height":720,"scale_factor":1,"primary":true}]}'
  exit 0
fi
echo "$$ GDK_BACKEND=$GDK_BACKEND $*" >> "$dir/starts"
case "$(cat "$dir/run-mode" 2>/dev/null)" in
  deaf) exec sleep 30 ;;
esac
while IFS= read -r line; do printf '%s\n' "$line" >> "$dir/frames-$$"; done
echo "<end of input>" >> "$dir/frames-$$"
if [ "$(cat "$dir/run-mode" 2>/dev/null)" = "linger" ]; then trap '' TERM; exec sleep 30; fi
)SH";

std::string read_file(const fs::path& p) { return lorvek::core::files::read_all(p).value_or(""); }

void write_file(const fs::path& p, std::string_view text) { ASSERT_TRUE(lorvek::core::files::write_replace(p, text)); }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path program = dir / "lorvek-overlay";
        write_file(program, kStandIn);
        fs::permissions(program, fs::perms::owner_all);
        places.exe_dir = dir;
    }
    void TearDown() override {
        stop_overlay(state);
        // Let the reaper finish with the stand-in before its folder goes away.
        for (pid_t pid : started()) eventually([&] { return !alive(pid); });
    }

    std::vector<pid_t> started() const {
        std::vector<pid_t> out;
        std::istringstream lines(read_file(dir / "starts"));
        for (std::string line; std::getline(lines, line);) out.push_back(std::stoi(line));
        return out;
    }
    // The processes started so far, once at least `n` have written their start line.
    std::vector<pid_t> started(std::size_t n) const {
        eventually([&] { return started().size() >= n; });
        return started();
    }
    std::string frames_of(pid_t pid) const { return read_file(dir / ("frames-" + std::to_string(pid))); }

    lorvek::testing::TempDir tmp;
    fs::path dir = tmp.path();
    OverlayPlaces places;
    OverlayState state;
};

TEST_F(Overlay, FramesArriveAsSortedCompactLinesToOneProcess) {
    fs::create_directories(dir / "resources" / "overlay-fonts");
    places.resource_dir = dir / "resources";
    ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"z":1,"a":{"d":[{"y":true,"b":null}],"c":"é \"q\""},"m":2.5})"))
                    .has_value());
    ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"v":1})")).has_value());
    ASSERT_EQ(started(1).size(), 1u);
    pid_t pid = started()[0];
    EXPECT_EQ(read_file(dir / "starts"),
              std::to_string(pid) + " GDK_BACKEND=x11 --fonts " + (dir / "resources" / "overlay-fonts").string() + "\n");
    EXPECT_TRUE(overlay_running(state));
    ASSERT_TRUE(eventually([&] { return frames_of(pid).size() >= 2 && frames_of(pid).ends_with("{\"v\":1}\n"); }));
    EXPECT_EQ(frames_of(pid), "{\"a\":{\"c\":\"é \\\"q\\\"\",\"d\":[{\"b\":null,\"y\":true}]},\"m\":2.5,\"z\":1}\n{\"v\":1}\n");

    // Stopping closes the input; the program ends by itself and the slot is empty.
    stop_overlay(state);
    EXPECT_FALSE(overlay_running(state));
    EXPECT_TRUE(eventually([&] { return frames_of(pid).ends_with("<end of input>\n"); }));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(Overlay, AKilledOverlayIsRestartedWithTheNextFrame) {
    ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"n":1})")).has_value());
    pid_t first = started(1).at(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Whether the death is noticed before or during the write, the frame reaches a new process.
    ASSERT_TRUE(eventually([&] { return !overlay_running(state); }));
    ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"n":2})")).has_value());
    ASSERT_EQ(started(2).size(), 2u);
    pid_t second = started()[1];
    EXPECT_NE(first, second);
    EXPECT_TRUE(eventually([&] { return frames_of(second) == "{\"n\":2}\n"; }));
    EXPECT_FALSE(alive(first));  // killed and reaped, not left as a zombie
}

TEST_F(Overlay, StopReapsAnOverlayThatIgnoresTheEndOfItsInput) {
    write_file(dir / "run-mode", "linger");
    ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"n":1})")).has_value());
    pid_t pid = started(1).at(0);
    auto before = std::chrono::steady_clock::now();
    stop_overlay(state);
    // The caller never waits for the reaper: the overlay it handed over is still there (the reaper
    // kills it only after its grace period).
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(eventually([&] { return frames_of(pid).ends_with("<end of input>\n"); }));
    ASSERT_TRUE(eventually([&] { return !alive(pid); }));
    // It had its grace period of twenty checks 50 ms apart before the reaper killed it.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 950ms);
    stop_overlay(state);  // nothing running: returns at once
}

TEST_F(Overlay, AFullPipeIsAFailedWriteNotABlockedThread) {
    write_file(dir / "run-mode", "deaf");
    json::Value big = json::Value::object();
    big["text"] = std::string(300 * 1024, 'x');
    auto before = std::chrono::steady_clock::now();
    auto refused = render_overlay_frame(state, places, big);
    auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The overlay did not take a frame: the overlay's input stayed full");
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(overlay_running(state));
    pid_t pid = started(1).at(0);
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));

    // A stored overlay whose pipe fills is replaced by a new one in the same step. The stored one
    // has written its start line before the frame that replaces it.
    ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"small":1})")).has_value());
    ASSERT_EQ(started(2).size(), 2u);
    auto failed_again = render_overlay_frame(state, places, big);
    EXPECT_FALSE(failed_again.has_value());
    EXPECT_EQ(started(3).size(), 3u);
}

TEST_F(Overlay, WithoutTheProgramNothingStarts) {
    fs::remove(dir / "lorvek-overlay");
    EXPECT_EQ(render_overlay_frame(state, places, parse("{}")).error(), "The overlay is not available on this install");
    auto status = overlay_status(state, places, std::nullopt);
    EXPECT_EQ(json::write_compact(status).value(),
              R"({"available":false,"running":false,"probe":null,"settings":{"enabled":true,"mode":"auto",)"
              R"("anchor":"bottom-right","offset":24,"scale":1.0,"show_state":true,"show_presence":true,)"
              R"("show_night_title":false}})");
    places.exe_dir.reset();
    EXPECT_EQ(render_overlay_frame(state, places, parse("{}")).error(), "The overlay is not available on this install");
}

TEST_F(Overlay, ProbeIsCachedAfterItsFirstSuccessAndAHangingProbeIsKilled) {
    for (const char* mode : {"fail", "garbage"}) {
        write_file(dir / "probe-mode", mode);
        EXPECT_TRUE(overlay_probe(state, places).is_null()) << mode;
    }

    write_file(dir / "probe-mode", "hang");
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(overlay_probe(state, places).is_null());
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
    pid_t hung = std::stoi(read_file(dir / "probe.pid"));
    EXPECT_FALSE(alive(hung)) << "the hanging probe was left behind";

    write_file(dir / "probe-mode", "ok");
    OverlaySettings mine;
    mine.anchor = "top-left";
    auto status = overlay_status(state, places, mine);
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["probe"]["monitors"][0]["width"], 1280);
    EXPECT_EQ(status["settings"]["anchor"], "top-left");
    write_file(dir / "probe-mode", "fail");
    EXPECT_EQ(overlay_probe(state, places), status["probe"]);
    EXPECT_EQ(read_file(dir / "probe-runs"), "x\n");  // the probe ran once
}

// The real overlay program from this build, on a private X server.
TEST(RealOverlay, TakesFramesAnswersTheProbeAndEndsWithItsInput) {
    fs::path bin = LORVEK_BIN_DIR;
    if (!fs::is_regular_file(bin / "lorvek-overlay")) FAIL() << "lorvek-overlay is not part of this build";
    lorvek::testing::XvfbSession xvfb;
    OverlayState state;
    OverlayPlaces places{bin, bin};
    auto probe = overlay_probe(state, places);
    ASSERT_TRUE(probe.is_object()) << probe.dump();
    EXPECT_EQ(probe["backend"], "x11");
    ASSERT_EQ(probe["monitors"].size(), 1u);
    EXPECT_EQ(probe["monitors"][0]["width"], 1280);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(render_overlay_frame(state, places, parse(R"({"v":1,"hud":{"state":"recording"},"toasts":[]})")).has_value());
    // Judged once the overlay has drawn them: its window shows on this private display.
    EXPECT_TRUE(eventually([] {
        try {
            return !lorvek::testing::run_capture("xdotool search --onlyvisible --name 'Lorvek overlay' 2>/dev/null").empty();
        } catch (const std::exception&) {
            return false;  // none found yet
        }
    }));
    ASSERT_TRUE(overlay_running(state)) << "the overlay refused our frames and ended";
    pid_t pid = state.child.with([](std::unique_ptr<lorvek::core::Child>& c) { return c->pid(); }).value();
    stop_overlay(state);
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST(OverlaySettingsRecord, ValidationTexts) {
    auto read = [](std::string_view text) { return lorvek::app::read_overlay_settings(parse(text)); };
    struct Case {
        const char* json;
        const char* error;  // nullptr: valid
    };
    const std::vector<Case> cases = {
        {R"({"offset":96,"scale":0.75})", nullptr},
        {R"({"scale":2,"mode":"flash","anchor":"bottom-left"})", nullptr},
        {R"({"offset":97})", "The overlay's offset is at most 96px"},
        {R"({"scale":0.74})", "The overlay's scale is between 0.75× and 2×"},
        {R"({"scale":2.01})", "The overlay's scale is between 0.75× and 2×"},
        {R"({"mode":"HUD"})", "Unknown overlay mode: HUD"},
        {R"({"anchor":"Bottom-Right"})", "Unknown overlay corner: Bottom-Right"},
        {R"({"mode":"big","anchor":"middle","offset":200})", "Unknown overlay mode: big"},
        {R"({"anchor":"middle","offset":200,"scale":9})", "Unknown overlay corner: middle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto valid = validate_overlay_settings(read(c.json).value());
        if (c.error == nullptr)
            EXPECT_TRUE(valid.has_value()) << valid.error();
        else
            EXPECT_EQ(valid.has_value() ? std::string("<valid>") : valid.error(), c.error);
    }
}

}  // namespace
