// The capture-source catalogue: session type rules, sorting and recommendations, and the two media
// commands through the dispatcher under a private Xvfb.
#include "commands/capture/capture_sources.hpp"
#include "startup/table.hpp"
#include "commands/capture/h264_encoder.hpp"

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "ipc/dispatcher.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek;
using namespace lorvek::commands;
using namespace lorvek::commands::capture;
using namespace lorvek::commands::audio;
using lorvek::platform::CaptureTarget;
using lorvek::platform::CaptureTargetKind;

// An explicit type in the first variable wins, trimmed and in lower case: "X11" with a Wayland
// display set still gives "x11". Blank text counts as unset. Without a type, or with "tty", the
// display variables decide, Wayland before X: "tty" with "wayland-0" and ":0" gives "wayland",
// with ":0" alone "x11", and with neither it stays "tty".
TEST(SessionType, FromTheThreeVariables) {
    using O = std::optional<std::string>;
    struct Case {
        O xdg, wayland, display;
        std::string want;
    };
    std::vector<Case> cases = {
        {{}, {}, {}, "unknown"},
        {" Wayland ", {}, {}, "wayland"},
        {"X11", "wayland-0", {}, "x11"},
        {"tty", {}, {}, "tty"},
        {"tty", "wayland-0", ":0", "wayland"},
        {"tty", {}, ":0", "x11"},
        {"   ", {}, {}, "unknown"},
        {"   ", {}, ":1", "x11"},
        {{}, " ", " ", "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_type_from_env(c.xdg, c.wayland, c.display), c.want)
            << c.xdg.value_or("-") << "|" << c.wayland.value_or("-") << "|" << c.display.value_or("-");
}

// Seven targets give six sources, as window 51 has nothing but spaces for a title. Byte order puts
// "DP-10" before "DP-2" because '1' sorts below '2', although 10 is the larger number.
TEST(VideoSources, MonitorsFirstByteOrderLabelsAndBlankTitlesLeftOut) {
    std::vector<CaptureTarget> targets = {
        {CaptureTargetKind::window, 50, "  Game  "}, {CaptureTargetKind::display, 2, "DP-2"},
        {CaptureTargetKind::window, 51, "   "},     {CaptureTargetKind::display, 10, "DP-10"},
        {CaptureTargetKind::window, 52, "Alpha"},   {CaptureTargetKind::window, 53, "Alpha"},
        {CaptureTargetKind::window, 54, "bad \xff title"},
    };
    std::vector<std::string> warnings;
    auto sources = video_sources_from_targets(targets, warnings);
    std::vector<std::string> order;
    for (const auto& s : sources) order.push_back(s.id + ":" + s.label);
    // Titles keep their outer spaces and equal titles both stay, told apart by id. The byte 0xff
    // is not valid UTF-8, so it comes out as the replacement character, the three bytes ef bf bd.
    EXPECT_EQ(order, (std::vector<std::string>{"10:Display DP-10", "2:Display DP-2", "50:  Game  ", "52:Alpha",
                                               "53:Alpha", "54:bad \xef\xbf\xbd title"}));
    // A window carries its title as the app too, while a monitor has no app at all.
    EXPECT_EQ(sources[2].app, "  Game  ");
    EXPECT_FALSE(sources[0].app.has_value());
    EXPECT_TRUE(warnings.empty());
    // The list was still empty after the first call, so the single warning found here comes from
    // the empty target list.
    video_sources_from_targets({}, warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(kNoTargetsWarning)});
}

TEST(MediaCommands, RecordingSourcesUnderXvfbAndEncoderInfo) {
    lorvek::testing::XvfbSession x(640, 480);
    // With these two unset, only DISPLAY is left to decide the session type, which is why "x11" is
    // expected below whatever session the tests are started from.
    lorvek::testing::ScopedEnv no_xdg("XDG_SESSION_TYPE", std::nullopt), no_wayland("WAYLAND_DISPLAY", std::nullopt);
    lorvek::testing::BackgroundProcess window({"xmessage", "-title", "Lorvek sources fixture", "-buttons", "", "hello"});
    auto records = lorvek::test::records();
    // A fixed inventory stands in for the machine's audio devices. It adds a warning of its own to
    // show that the warning reaches the reply, and lists the microphone first so that the
    // recommended order below differs from the listed one.
    records.audio_sources = std::make_shared<AudioSourceInventory>(AudioSourceInventory{[](std::vector<std::string>& warnings) {
        warnings.push_back("audio warning");
        return std::vector<AudioSourceItem>{{"win-input:default", "Microphone", true, "device"},
                                            {"win-loopback:default", "System audio", true, "device"}};
    }});
    ipc::App app(std::move(records));
    // Turns the dispatcher's callback into a plain return value: the callback fills the promise
    // and the caller waits on its future for up to 60 seconds. The text is parsed as ordered_json
    // so that the keys keep the order in which the reply has them.
    auto call = [&](const char* name) {
        std::promise<ipc::Reply> done;
        auto result = done.get_future();
        EXPECT_TRUE(lorvek::startup::dispatch(app, name, ipc::Json::object(), [&](ipc::Reply r) { done.set_value(std::move(r)); }));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto reply = result.get();
        EXPECT_EQ(reply.kind, ipc::Reply::Kind::json) << reply.text;
        return nlohmann::ordered_json::parse(reply.text);
    };
    ipc::Json sources;
    // The window appears some time after its process starts, so the command is repeated every 50
    // ms until the monitor and the window are both listed. After 30 seconds the last reply is
    // kept, and the size check below reports what was missing.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < bound;) {
        sources = call("get_recording_sources");
        if (sources["video_sources"].size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> keys;
    for (auto it = sources.begin(); it != sources.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"backend", "session_type", "video_sources", "audio_sources",
                                              "supports_region_picker", "warnings", "recommended_video_source_kind",
                                              "recommended_video_source_id", "recommended_audio_source_ids"}));
    EXPECT_EQ(sources["backend"], "wgc:windows");
    EXPECT_EQ(sources["session_type"], "x11");
    // Exactly one monitor and one window. The test must stop here otherwise, as the lines below
    // index both entries.
    ASSERT_EQ(sources["video_sources"].size(), 2u);
    const auto& monitor = sources["video_sources"][0];
    EXPECT_EQ(monitor["kind"], "monitor");
    EXPECT_TRUE(monitor["label"].get<std::string>().starts_with("Display "));
    EXPECT_TRUE(monitor["note"].is_null());
    EXPECT_TRUE(monitor["app"].is_null());
    // The id is copied from the reply because the test cannot know it beforehand; the other fields
    // are fixed by the title given to xmessage.
    EXPECT_EQ(sources["video_sources"][1].dump(),
              ipc::Json({{"id", sources["video_sources"][1]["id"]}, {"label", "Lorvek sources fixture"},
                         {"kind", "window"}, {"note", nullptr}, {"app", "Lorvek sources fixture"}})
                  .dump());
    EXPECT_EQ(sources["recommended_video_source_kind"], "monitor");
    EXPECT_EQ(sources["recommended_video_source_id"], monitor["id"]);
    // System audio is recommended ahead of the microphone, the reverse of the inventory's order.
    EXPECT_EQ(sources["recommended_audio_source_ids"], ipc::Json({"win-loopback:default", "win-input:default"}));
    EXPECT_EQ(sources["warnings"], ipc::Json({"audio warning"}));
    EXPECT_EQ(sources["supports_region_picker"], false);

    // This machine has no GPU: every hardware candidate fails its test encode.
    auto info = call("get_encoder_info");
    EXPECT_EQ(info["backend"], "wgc:windows");
    // With no hardware encoder usable, the automatic choice falls back to software and says why.
    EXPECT_EQ(info["auto"]["codec"], "libx264");
    EXPECT_EQ(info["auto"]["reason"], std::string(kReasonNoHardware));
    ASSERT_EQ(info["options"].size(), 4u);
    EXPECT_EQ(info["options"][1]["available"], false);
    // An option's own choice gives the settings as its reason, unlike the automatic choice above.
    EXPECT_EQ(info["options"][3]["choice"]["reason"], std::string(kReasonChosenInSettings));
}

TEST(MediaCommands, NoDisplayGivesTheWarningsAndNoRecommendation) {
    auto s = [] {
        // The lambda keeps the unusable DISPLAY in force only while the sources are built and
        // turned into JSON; the checks run after its scope has ended.
        lorvek::testing::ScopedEnv no_display("DISPLAY", ":lorvek-none");
        return to_json(build_recording_sources());
    }();
    EXPECT_TRUE(s["video_sources"].empty());
    EXPECT_TRUE(s["recommended_video_source_id"].is_null());
    EXPECT_TRUE(s["recommended_video_source_kind"].is_null());
    // The warnings add up in this order and the comparison covers the whole array, so an extra,
    // missing or moved one fails.
    EXPECT_EQ(s["warnings"], ipc::Json({std::string(kCaptureUnsupportedWarning), std::string(kNoTargetsWarning),
                                        std::string(kNothingDiscoveredWarning)}));
}
