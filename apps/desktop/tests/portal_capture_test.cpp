// Recording through the ScreenCast portal and PipeWire, against a private bus, pipewire and
// wireplumber, with a stand-in portal handing out a real PipeWire stream of a known picture: the
// picture, length and rate of the file; a still picture; the grant kept for the next start (also
// across a program restart); a refused grant by hand and unattended; the share ending mid-recording; a
// cancelled chooser; no portal at all.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "app/path_grants.hpp"
#include "app/settings.hpp"
#include "commands/capture/capture_sources.hpp"
#include "commands/capture/record_windows.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/record/state.hpp"
#include "core/json.hpp"
#include "platform/screen_capture.hpp"
#include "support/command_call.hpp"
#include "support/env.hpp"
#include "support/decoded_media.hpp"
#include "support/sessions.hpp"
#include "support/stand_in_portal.hpp"
#include "support/wayland_stack.hpp"
#include "support/waits.hpp"
#include "support/test_records.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace std::chrono_literals;
using lorvek::testing::WaylandStack;
using lorvek::testing::run_capture;
using lorvek::testing::ScopedEnv;
using lorvek::testing::StandInPortal;
using lorvek::testing::close_to;
using lorvek::testing::decoded_pixel;
using lorvek::testing::TempDir;
using lorvek::testing::wait_for;
using Json = lorvek::core::json::Value;
namespace fs = std::filesystem;
namespace platform = lorvek::platform;
namespace rt = lorvek::core::runtime;

namespace {

constexpr std::uint32_t kW = 320, kH = 240;

RecordingConfig portal_config(bool by_hand) {
    RecordingConfig c;
    c.encoder = EncoderPreference::cpu;
    c.framerate = 30;
    c.capture_cursor = false;
    c.video_source_kind = VideoSourceKind::portal;
    c.video_source_id = "portal";
    c.portal_chooser = by_hand;
    return c;
}

std::string probe(const std::string& file, const std::string& entries) {
    return run_capture("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                       " -of default=noprint_wrappers=1:nokey=1 'file:" + file + "'");
}

double duration_of(const std::string& file) {
    return std::stod(run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 'file:" + file + "'"));
}



std::vector<std::string> ring_lines(const tools::NoticeSinks& sinks) {
    auto snap = sinks.notices->snapshot();
    return snap ? std::vector<std::string>(snap->begin(), snap->end()) : std::vector<std::string>{};
}

std::expected<void, std::string> stop(WindowsRecorder rec) { return rt::block_on(stop_windows_recorder(std::move(rec))); }

// The stack every case runs on; the portal is added per case.
class PortalCapture : public ::testing::Test {
protected:
    PortalCapture() { stack.export_environment(); }
    WaylandStack stack{{.portal = false}};
    TempDir dir;
    std::string file() const { return dir.path() + "/capture.mp4"; }
};

}  // namespace

TEST_F(PortalCapture, TheSharedPictureIsRecordedWithItsColourMotionLengthAndRate) {
    StandInPortal portal(kW, kH, 30);
    tools::NoticeSinks sinks;
    RecordingConfig config = portal_config(true);
    config.portal_parent_window = "wayland:3f2a-window";
    auto rec = start_windows_recorder(config, file(), sinks);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(portal.start_parent(), "wayland:3f2a-window") << "the chooser belongs to the program's window";
    ASSERT_TRUE(rec->portal_grant.has_value());
    EXPECT_TRUE(rec->portal_grant->restore_token.has_value());
    EXPECT_EQ(rec->portal_grant->chosen, "A screen, 320 \u00d7 240");
    EXPECT_EQ(portal.chooser_opened(), 1);
    auto stats = rec->pump_stats;
    // Pictures the portal sent, not the slots that repeated the last one while its next was late.
    auto pictures = [&] { return stats->frames.load() - stats->repeats.load(); };
    ASSERT_TRUE(wait_for([&] { return pictures() >= 45; }, 60s));
    // The second half in another colour; both halves are waited for by pictures, not by the clock.
    portal.set_colour(30, 60, 220);
    const auto at_change = pictures();
    ASSERT_TRUE(wait_for([&] { return pictures() >= at_change + 45; }, 60s));
    ASSERT_TRUE(stop(std::move(*rec)).has_value());

    EXPECT_EQ(probe(file(), "stream=codec_name,width,height,r_frame_rate"), "h264\n320\n240\n30/1\n");
    const double duration = duration_of(file());
    EXPECT_GT(duration, 2.5);
    EXPECT_TRUE(close_to(decoded_pixel(file(), 0.2, 300, 200), {200, 40, 30}));
    EXPECT_TRUE(close_to(decoded_pixel(file(), duration - 0.2, 300, 200), {30, 60, 220}));
    // The white bar moves: one column is white in some frames and coloured in others.
    int white = 0, coloured = 0;
    for (double t = 0.1; t < 1.5; t += 0.1) {
        auto px = decoded_pixel(file(), t, 100, 120);
        if (close_to(px, {255, 255, 255})) ++white;
        else if (close_to(px, {200, 40, 30})) ++coloured;
    }
    EXPECT_GT(white, 0);
    EXPECT_GT(coloured, 0);
    for (const auto& line : ring_lines(sinks)) EXPECT_FALSE(line.starts_with("error:")) << line;
}

TEST_F(PortalCapture, AStillPictureSendsNoFramesAndStillGivesFramesOnItsClock) {
    StandInPortal portal(kW, kH, 30);
    portal.hold_still(true);
    auto built = platform::build_capturer({{platform::CaptureTargetKind::portal}, 30, false, {std::nullopt, true, {}}});
    ASSERT_TRUE(built.has_value()) << built.error().detail;
    auto& capturer = **built;
    std::optional<platform::BgraFrame> first;
    ASSERT_TRUE(wait_for([&] {
        auto f = capturer.next_frame(100ms);
        if (f && *f) first = **f;
        return first.has_value();
    }, 20s));
    EXPECT_EQ(first->width, kW);
    EXPECT_EQ(first->height, kH);
    // BGRA of the picture's colour, stamped on the steady clock when it was painted.
    const std::size_t right = 300 * 4;  // right of the bar
    EXPECT_EQ(first->pixels[right + 0], 30);
    EXPECT_EQ(first->pixels[right + 1], 40);
    EXPECT_EQ(first->pixels[right + 2], 200);
    EXPECT_EQ(first->pixels[0], 255);  // the bar
    const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_GT(first->captured_at_us, 0);
    EXPECT_LE(first->captured_at_us, now_us);
    // Nothing new while the picture stands: the capturer says so instead of repeating itself.
    auto none = capturer.next_frame(300ms);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());
    capturer.stop();
    auto after = capturer.next_frame(10ms);
    EXPECT_FALSE(after.has_value());
}

TEST_F(PortalCapture, KeptGrantStartsAgainWithoutTheChooserAcrossARestart) {
    StandInPortal portal(kW, kH, 30);
    ScopedEnv config_home("XDG_CONFIG_HOME", dir.path() + "/config");
    const std::string root = dir.path() + "/root";
    fs::create_directories(root);
    auto config = [&](bool by_hand) {
        return Json{{"output_dir", root},         {"encoder", "cpu"},        {"framerate", 30},
                    {"capture_cursor", false},    {"video_source_kind", "portal"}, {"video_source_id", "portal"},
                    {"portal_chooser", by_hand}};
    };
    // One program's life: its records, a start, a stop.
    auto run_program = [&](bool by_hand) {
        auto settings = std::make_shared<lorvek::app::SettingsState>();
        lorvek::app::load_settings(*settings);
        lorvek::ipc::App app{lorvek::test::records({.settings = settings})};  // no sound
        app.state<lorvek::app::PathGrants>().grant_path(root);
        auto started = lorvek::testing::call_command(app, "start_recording", Json{{"config", config(by_hand)}});
        std::string text = started.text;
        if (started.kind == lorvek::ipc::Reply::Kind::json) {
            auto path = Json::parse(started.text)["file_path"].get<std::string>();
            EXPECT_TRUE(lorvek::testing::wait_for_media(path, 1.0));
            lorvek::testing::call_command(app, "stop_recording");
            auto sources = lorvek::testing::call_command(app, "get_recording_sources");
            text = "started";
            (void)sources;
        }
        return text;
    };
    EXPECT_EQ(run_program(true), "started");
    EXPECT_EQ(portal.chooser_opened(), 1);
    // The grant is in the settings file, never in what the page reads.
    auto saved = lorvek::app::settings_path();
    ASSERT_TRUE(saved.has_value());
    const std::string file_text = run_capture("cat '" + saved->string() + "'");
    EXPECT_NE(file_text.find("grant-1"), std::string::npos) << file_text;
    {
        auto settings = std::make_shared<lorvek::app::SettingsState>();
        lorvek::app::load_settings(*settings);
        lorvek::ipc::App app{lorvek::test::records({.settings = settings})};
        auto page = lorvek::testing::call_command(app, "get_settings");
        EXPECT_EQ(page.text.find("grant-"), std::string::npos) << page.text;
    }
    // An automatic start of the next program's life: no chooser, and the grant is replaced.
    EXPECT_EQ(run_program(false), "started");
    EXPECT_EQ(portal.chooser_opened(), 1);
    EXPECT_NE(run_capture("cat '" + saved->string() + "'").find("grant-2"), std::string::npos);

    // The desktop refuses the grant: an unattended start closes the chooser it would open and says
    // to choose once by hand; a start by hand shows the chooser and records.
    portal.refuse_grants();
    portal.set_chooser(StandInPortal::Chooser::never_answer);
    EXPECT_EQ(run_program(false), std::string(platform::kChooseOnce));
    EXPECT_EQ(portal.chooser_closed(), 1);
    portal.set_chooser(StandInPortal::Chooser::pick);
    EXPECT_EQ(run_program(true), "started");
    EXPECT_EQ(portal.chooser_opened(), 3);
}

TEST_F(PortalCapture, TheShareEndingMidRecordingEndsItInWordsWithTheFileWhole) {
    struct Case {
        const char* name;
        void (StandInPortal::*end)();
        std::string_view text;
    };
    for (const Case& c : {Case{"revoked", &StandInPortal::revoke, platform::kShareEnded},
                          Case{"stream gone", &StandInPortal::drop_stream, platform::kSourceGone}}) {
        SCOPED_TRACE(c.name);
        StandInPortal portal(kW, kH, 30);
        tools::NoticeSinks sinks;
        auto rec = start_windows_recorder(portal_config(true), file(), sinks);
        ASSERT_TRUE(rec.has_value()) << rec.error();
        auto stats = rec->pump_stats;
        ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= 30; }, 60s));
        (portal.*c.end)();
        auto told = [&] {
            for (const auto& l : ring_lines(sinks))
                if (l.starts_with("error:") && l.find(c.text) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(wait_for(told, 30s));
        ASSERT_TRUE(stop(std::move(*rec)).has_value());
        EXPECT_GT(duration_of(file()), 0.5);
        fs::remove(file());
    }
}

TEST_F(PortalCapture, ACancelledChooserOrNoPortalStartsNothingAndSaysWhy) {
    tools::NoticeSinks sinks;
    {
        // No portal on the bus: the catalogue offers no portal source and says what to install.
        ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
        auto sources = build_recording_sources();
        EXPECT_EQ(sources.backend, kPortalBackendId);
        EXPECT_TRUE(sources.video_sources.empty());
        EXPECT_NE(std::find(sources.warnings.begin(), sources.warnings.end(), std::string(platform::kNoPortal)),
                  sources.warnings.end());
        auto rec = start_windows_recorder(portal_config(true), file(), sinks);
        ASSERT_FALSE(rec.has_value());
        EXPECT_TRUE(rec.error().starts_with(platform::kNoPortal)) << rec.error();
    }
    StandInPortal portal(kW, kH, 30);
    {
        ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
        auto sources = build_recording_sources({}, "A screen, 320 \u00d7 240");
        ASSERT_EQ(sources.video_sources.size(), 1u);
        EXPECT_EQ(sources.video_sources[0].kind, "portal");
        EXPECT_EQ(sources.video_sources[0].label, kPortalSourceLabel);
        EXPECT_EQ(sources.video_sources[0].note, "Last chosen: A screen, 320 \u00d7 240");
        EXPECT_EQ(sources.recommended_video_source_kind, "portal");
    }
    portal.set_chooser(StandInPortal::Chooser::cancel);
    auto rec = start_windows_recorder(portal_config(true), file(), sinks);
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error(), platform::kCancelled);
    // Unattended without any grant: the chooser is never asked for.
    auto unattended = start_windows_recorder(portal_config(false), file(), sinks);
    ASSERT_FALSE(unattended.has_value());
    EXPECT_EQ(unattended.error(), platform::kChooseOnce);
    EXPECT_EQ(portal.chooser_opened(), 1);
    EXPECT_FALSE(fs::exists(file()));
}

// The real portal of a wlroots desktop: the output's picture is recorded, and the grant it gives lets
// the next start (one that may not ask) record again without its chooser. The compositor sends a
// picture when the screen changes, so each recording changes it once it runs.
TEST(DesktopPortal, TheOutputIsRecordedAndTheGrantSkipsTheChooserNextTime) {
    WaylandStack stack({.width = 640, .height = 360});
    stack.export_environment();
    stack.swaymsg("output " + stack.output() + " bg '#303030' solid_color");
    TempDir dir;
    const std::string file = dir.path() + "/capture.mp4";
    std::optional<std::string> grant;
    for (bool by_hand : {true, false}) {
        SCOPED_TRACE(by_hand ? "by hand" : "with the kept grant");
        const std::array<int, 3> colour = by_hand ? std::array<int, 3>{0x20, 0xc0, 0x40} : std::array<int, 3>{0xc0, 0x20, 0x80};
        tools::NoticeSinks sinks;
        RecordingConfig config = portal_config(by_hand);
        config.portal_restore_token = grant;
        auto rec = start_windows_recorder(config, file, sinks);
        ASSERT_TRUE(rec.has_value()) << rec.error() << "\n" << stack.logs();
        ASSERT_TRUE(rec->portal_grant && rec->portal_grant->restore_token);
        grant = rec->portal_grant->restore_token;
        auto stats = rec->pump_stats;
        ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= 15; }, 60s));
        stack.swaymsg(fmt::format("output {} bg '#{:02x}{:02x}{:02x}' solid_color", stack.output(), colour[0], colour[1], colour[2]));
        const auto at_change = stats->frames.load();
        // The pump keeps the rate on the still screen after the change.
        ASSERT_TRUE(wait_for([&] { return stats->frames.load() >= at_change + 45; }, 60s));
        ASSERT_TRUE(stop(std::move(*rec)).has_value());
        EXPECT_EQ(probe(file, "stream=width,height,r_frame_rate"), "640\n360\n30/1\n");
        const double duration = duration_of(file);
        EXPECT_GT(duration, 1.5);
        EXPECT_TRUE(close_to(decoded_pixel(file, duration - 0.3, 320, 180), colour));
        fs::remove(file);
    }
    EXPECT_EQ(stack.chooser_asks(), 1);
}
