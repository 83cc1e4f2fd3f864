#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/audio/wasapi_capture.hpp"
#include "core/child_process.hpp"
#include "support/audio_analysis.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::audio;
using namespace lorvek::commands::tools;
using namespace std::chrono_literals;
namespace pa = lorvek::platform::audio;
namespace lt = lorvek::testing;

namespace {

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<float> convert(MixLayout layout, const std::vector<std::byte>& bytes) {
    StereoResampler r(layout);
    std::vector<float> out;
    mix_to_stereo_48k(r, bytes, out);
    return out;
}

std::vector<std::string> notices(const NoticeSinks& sinks) { return sinks.audio_notices->snapshot().value_or(std::vector<std::string>{}); }

// Waits (bounded) until some audio notice satisfies `want`.
bool wait_for_notice(const NoticeSinks& sinks, const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& n : notices(sinks))
            if (n == text) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::size_t count_notices(const NoticeSinks& sinks, const std::string& text) {
    auto list = notices(sinks);
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), text));
}

// What ffmpeg, the feed's client, receives in `seconds`.
// A feed of the set: its address and the process it serves, which a reading ffmpeg becomes.
struct Feed {
    std::string url;
    EncoderPid encoder;
};
Feed feed_of(const AudioCaptureSet& set, std::size_t i) { return {set.feed_urls.at(i), set.captures.at(i).feed.encoder}; }

std::vector<float> record_feed(const Feed& feed, double seconds) {
    return lt::decode_mono_48k({"-f", "matroska", "-i", feed.url, "-t", std::to_string(seconds)},
                               [&](pid_t pid) { expect_encoder(feed.encoder, pid); });
}

// A copy of pacat under its own name, so each player is a program of its own ("play" in the
// name keeps it in file-playing mode).
std::string player_named(const lt::TempDir& dir, const std::string& name) { return lt::copy_player(dir.path(), name); }

std::string tone(const lt::TempDir& dir, double hz, double seconds = 30) {
    const std::string path = dir.path() + "/tone" + std::to_string(static_cast<int>(hz)) + ".wav";
    if (!std::filesystem::exists(path)) lt::write_tone_wav(path, hz, seconds);
    return path;
}

// The index of the loaded module whose arguments hold `args`.
std::string module_index(const lt::PulseSession& pulse, const std::string& args) {
    std::istringstream lines(pulse.pactl("list short modules"));
    std::string line;
    while (std::getline(lines, line))
        if (line.find(args) != std::string::npos) return line.substr(0, line.find('\t'));
    throw std::runtime_error("no module with " + args);
}

// A null sink renders in blocks as long as its largest latency (2 s) until a low-latency stream
// joins, so a newly opened capture of it hears nothing for a while (longer on a loaded machine);
// real devices rewind instead. Waits (bounded) until short recordings of the feed carry each of
// `tones`. The feed serves one client at a time, and a probe that meets the previous one still
// connected is turned away: that probe just counts as not yet.
bool wait_for_tones(const Feed& url, const std::vector<double>& tones, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            const auto probe = record_feed(url, 0.5);
            if (std::all_of(tones.begin(), tones.end(), [&](double hz) { return lt::tone_amplitude(probe, hz) > 0.05; }))
                return true;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return false;
}

// The feed's next `seconds`, once the last client has let go of it (bounded).
std::vector<float> record_feed_when_free(const Feed& url, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        try {
            return record_feed(url, seconds);
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(100ms);
        }
    }
}

// Waits (bounded) until the daemon plays at least `count` streams.
bool wait_for_streams(const lt::PulseSession& pulse, std::size_t count, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string list = pulse.pactl("list short sink-inputs");
        if (static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) >= count) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Waits (bounded) until the notice ring holds `text`.
bool wait_for_ring(const NoticeSinks& sinks, const std::string& text, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ring = sinks.notices->snapshot();
        if (ring && std::find(ring->begin(), ring->end(), text) != ring->end()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

const std::string kCapturingNull = "audio: System audio: capturing Null Output as MixLayout { kind: F32, channels: 2, rate: 48000 }";

const std::string kStoppedTail = ". The recording continues without it, and Lorvek keeps trying.";
const std::string kOpenTail = ". The recording continues, and Lorvek keeps trying.";

}  // namespace

TEST(StereoConversion, DecodesDownMixesAndResamples) {
    // 48 kHz stereo float passes bit for bit, a trailing partial sample dropped.
    std::vector<float> stereo{0.1f, -0.2f, 1e-30f, 3.5f};
    auto raw = bytes_of(stereo);
    raw.push_back(std::byte{1});
    EXPECT_EQ(convert(MixLayout{}, raw), stereo);

    const std::vector<std::int16_t> mono{16384, -32768};
    EXPECT_EQ(convert({SampleFormat::I16, 1, 48000}, bytes_of(mono)), (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f}));

    auto five_one = convert({SampleFormat::F32, 6, 48000}, bytes_of(std::vector<float>{0.2f, 0.4f, 0.6f, 1.0f, 0.1f, 0.3f}));
    ASSERT_EQ(five_one.size(), 2u);
    EXPECT_NEAR(five_one[0], 0.55f, 1e-6);
    EXPECT_NEAR(five_one[1], 0.85f, 1e-6);
    EXPECT_EQ(convert({SampleFormat::F32, 6, 48000}, bytes_of(std::vector<float>(6, 1.0f))),
              (std::vector<float>{2.0f, 2.0f}));  // no clipping
    // A partial frame at the end is dropped.
    EXPECT_EQ(convert({SampleFormat::F32, 6, 48000}, bytes_of(std::vector<float>(9, 1.0f))).size(), 2u);

    std::vector<std::uint8_t> i24{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};  // max, min
    std::vector<std::byte> b24(i24.size());
    std::memcpy(b24.data(), i24.data(), i24.size());
    auto s24 = convert({SampleFormat::I24, 2, 48000}, b24);
    EXPECT_NEAR(s24[0], 1.0f, 1e-6);
    EXPECT_EQ(s24[1], -1.0f);
    auto s32 = convert({SampleFormat::I32, 1, 48000}, bytes_of(std::vector<std::int32_t>{INT32_MIN}));
    EXPECT_EQ(s32[0], -1.0f);

    std::vector<float> ramp;
    for (int i = 0; i < 4410; ++i) ramp.insert(ramp.end(), {static_cast<float>(i), static_cast<float>(-i)});
    auto resampled = convert({SampleFormat::F32, 2, 44100}, bytes_of(ramp));
    EXPECT_EQ(resampled.size(), 2u * 4801u);
    // The first input frame gives outputs at phase 0 and 0.91875 (both its own value); the second
    // frame's first output sits at phase 0.8375 between the two.
    EXPECT_EQ(resampled[2], 0.0f);
    EXPECT_NEAR(resampled[4], 0.8375f, 1e-6);
}

TEST(StereoConversion, LayoutsFromDeviceFormats) {
    EXPECT_EQ(describe_layout(MixLayout{}), "MixLayout { kind: F32, channels: 2, rate: 48000 }");
    EXPECT_EQ(layout_from_format({pa::SampleType::s24, 6, 44100}), (MixLayout{SampleFormat::I24, 6, 44100}));
    EXPECT_EQ(layout_from_format({pa::SampleType::f32, 2, 0}), std::nullopt);  // no rate is no format
    EXPECT_EQ(layout_from_format({pa::SampleType::s16, 0, 48000}), std::nullopt);
    EXPECT_EQ(layout_from_format({pa::SampleType::unreadable, 2, 48000}), std::nullopt);
}

TEST(AudioCaptureSet, LeavesOutWhatItCannotUseAndStartsEachSourceOnce) {
    lt::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + dir.path() + "/nobody").c_str(), 1);
    NoticeSinks sinks;
    EXPECT_TRUE(start_audio_captures({}, sinks).captures.empty());
    EXPECT_TRUE(notices(sinks).empty());

    auto set = start_audio_captures({"Speakers", "win-loopback:default", " win-loopback:default ", "nope"}, sinks);
    ASSERT_EQ(set.captures.size(), 1u);
    ASSERT_EQ(set.feed_urls.size(), 1u);
    EXPECT_TRUE(set.feed_urls[0].starts_with("tcp://127.0.0.1:"));
    EXPECT_TRUE(wait_for_notice(sinks, "System audio is not being recorded: Connection refused, pulse error 6" + kOpenTail, 30s))
        << (notices(sinks).empty() ? "" : notices(sinks).back());
    // The capture thread's failure may land between the two refusals, so only their own order counts.
    std::vector<std::string> left_out;
    for (const auto& line : notices(sinks))
        if (line.find("is not an audio source") != std::string::npos) left_out.push_back(line);
    ASSERT_EQ(left_out.size(), 2u);
    EXPECT_EQ(left_out[0], "\"Speakers\" is not an audio source this recorder can use, so it is left out. Pick the audio again in Record.");
    EXPECT_EQ(left_out[1], "\"nope\" is not an audio source this recorder can use, so it is left out. Pick the audio again in Record.");

    auto t0 = std::chrono::steady_clock::now();
    stop_audio_captures(std::move(set.captures));  // a thread in its 2 s pause is woken by the stop
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    unsetenv("PULSE_SERVER");
}

TEST(AudioCaptureOnPulse, SystemAudioAndAnInputReachTheirFeeds) {
    lt::TempDir dir;
    const std::string fifo = dir.path() + "/mic.fifo";
    lt::PulseSession pulse("load-module module-pipe-source source_name=lorvek_test_mic file=" + fifo +
                           " format=float32le rate=48000 channels=2 source_properties=device.description=TestMic");
    lt::BackgroundProcess player({"paplay", tone(dir, 440)});
    // A microphone delivers in real time: ffmpeg -re paces the tone into the pipe.
    lt::BackgroundProcess mic({"sh", "-c", "exec ffmpeg -v error -re -f lavfi -i sine=frequency=1000:duration=30 "
                                           "-f f32le -ac 2 -ar 48000 -y " + fifo});

    NoticeSinks sinks;
    auto set = start_audio_captures({"win-loopback:default", "TestMic"}, sinks);
    ASSERT_EQ(set.feed_urls.size(), 2u);
    ASSERT_TRUE(wait_for_tones(feed_of(set, 0), {440}));
    ASSERT_TRUE(wait_for_tones(feed_of(set, 1), {1000}));
    auto system = record_feed_when_free(feed_of(set, 0), 2);
    auto input = record_feed_when_free(feed_of(set, 1), 2);
    EXPECT_NEAR(lt::dominant_frequency(system), 440, 3);
    EXPECT_NEAR(lt::dominant_frequency(input), 1000, 3);
    // lavfi's sine has amplitude 1/8; the stand-in microphone may deliver late, with gaps.
    EXPECT_GT(lt::strongest_tone_amplitude(input, 1000), 0.1);
    stop_audio_captures(std::move(set.captures));

    auto ring = sinks.notices->snapshot().value();
    EXPECT_NE(std::find(ring.begin(), ring.end(), kCapturingNull), ring.end());
    // An input's messages carry its device name from the first open on.
    EXPECT_NE(std::find(ring.begin(), ring.end(),
                        "audio: TestMic: capturing TestMic as MixLayout { kind: F32, channels: 2, rate: 48000 }"),
              ring.end());
    EXPECT_TRUE(notices(sinks).empty());
}

TEST(AudioCaptureOnPulse, SystemAudioFollowsTheDefaultAndSurvivesItsLoss) {
    lt::TempDir dir;
    lt::PulseSession pulse("load-module module-null-sink sink_name=lorvek_second sink_properties=device.description=Second");
    NoticeSinks sinks;
    auto set = start_audio_captures({"win-loopback:default"}, sinks);
    ASSERT_EQ(set.feed_urls.size(), 1u);
    ASSERT_TRUE(wait_for_ring(sinks, kCapturingNull));  // the old default is open before it changes
    pulse.pactl("set-default-sink lorvek_second");
    ASSERT_TRUE(wait_for_notice(sinks, "System audio now follows Second.", 30s));

    // Sound on the new default is what the feed now carries.
    lt::BackgroundProcess player({"paplay", "--device=lorvek_second", tone(dir, 660)});
    ASSERT_TRUE(wait_for_tones(feed_of(set, 0), {660}));
    EXPECT_NEAR(lt::dominant_frequency(record_feed_when_free(feed_of(set, 0), 1.5)), 660, 3);
    player.stop();

    // The device goes away under the stream.
    pulse.pactl("unload-module " + module_index(pulse, "sink_name=lorvek_second"));
    const std::string stopped = "System audio stopped: the device was removed or changed, pulse error 12" + kStoppedTail;
    ASSERT_TRUE(wait_for_notice(sinks, stopped, 30s)) << (notices(sinks).empty() ? "" : notices(sinks).back());
    // The old default is chosen again, and capture picks it up after the 2 s wait.
    EXPECT_TRUE(wait_for_notice(sinks, "System audio is being recorded again.", 30s));
    stop_audio_captures(std::move(set.captures));
}

TEST(AudioCaptureOnPulse, OneProgramIsCapturedWithoutTheOthers) {
    lt::TempDir dir;
    lt::PulseSession pulse;
    const std::string a = player_named(dir, "playtone_a"), b = player_named(dir, "playtone_b");
    const std::string tone_a = tone(dir, 440), tone_b = tone(dir, 1000);
    lt::BackgroundProcess other({b, tone_b});

    NoticeSinks sinks;
    const std::string name = lt::unique_program_name("playtone_a");
    auto set = start_audio_captures({"win-app:" + name}, sinks);
    ASSERT_EQ(set.feed_urls.size(), 1u);
    ASSERT_TRUE(wait_for_notice(sinks, name + " audio is not being recorded: the program is not running" + kOpenTail, 30s));

    // Started after the capture; its stream, and the stream of a second instance it starts
    // (a child in its process tree), are picked up.
    auto player = std::make_unique<lt::BackgroundProcess>(std::vector<std::string>{a, tone_a});
    ASSERT_TRUE(wait_for_notice(sinks, name + " audio is being recorded again.", 30s));
    ASSERT_TRUE(wait_for_tones(feed_of(set, 0), {440}));
    auto captured = record_feed_when_free(feed_of(set, 0), 2);
    EXPECT_NEAR(lt::dominant_frequency(captured), 440, 3);
    EXPECT_GT(lt::strongest_tone_amplitude(captured, 440), 0.3);
    EXPECT_LT(lt::tone_amplitude(captured, 1000), 0.01);

    player.reset();  // the program closes
    const std::string closed = name + " audio stopped: the program closed" + kStoppedTail;
    ASSERT_TRUE(wait_for_notice(sinks, closed, 30s));
    const std::string not_running = name + " audio is not being recorded: the program is not running" + kOpenTail;
    // Once before it started, once after it closed; the retries after that add nothing.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_notices(sinks, not_running) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_notices(sinks, not_running), 2u);
    std::this_thread::sleep_for(4500ms);  // two more retries
    EXPECT_EQ(count_notices(sinks, not_running), 2u);
    EXPECT_EQ(notices(sinks).back(), not_running);
    stop_audio_captures(std::move(set.captures));
}

TEST(AudioCaptureOnPulse, AProgramsTreeIncludesStreamsItsChildrenOpenLater) {
    lt::TempDir dir;
    lt::PulseSession pulse;
    // The program is a shell under its own name that starts two players of other names, the
    // second one after the capture has begun.
    const std::string program = dir.path() + "/" + lt::unique_program_name("tonetree");
    std::filesystem::copy_file(*lorvek::core::find_in_path("sh"), program);
    const std::string first = player_named(dir, "playone"), second = player_named(dir, "playtwo");
    const std::string script = first + " " + tone(dir, 440) + " & sleep 2.5; " + second + " " + tone(dir, 1500) + " & wait";
    lt::BackgroundProcess tree({program, "-c", script});
    lt::BackgroundProcess other({player_named(dir, "playother"), tone(dir, 1000)});
    ASSERT_TRUE(wait_for_streams(pulse, 2));  // the program runs (its first player plays) before the capture looks

    NoticeSinks sinks;
    auto set = start_audio_captures({"win-app:" + lt::unique_program_name("tonetree")}, sinks);
    ASSERT_EQ(set.feed_urls.size(), 1u);
    // Past the second player's start and the sink's settling.
    ASSERT_TRUE(wait_for_tones(feed_of(set, 0), {440, 1500}));
    // Each wanted tone at its level where it is strongest (a starved capture has gaps); the other
    // program's over the whole recording.
    auto captured = record_feed_when_free(feed_of(set, 0), 2);
    EXPECT_GT(lt::strongest_tone_amplitude(captured, 440), 0.3);
    EXPECT_GT(lt::strongest_tone_amplitude(captured, 1500), 0.2);
    EXPECT_LT(lt::tone_amplitude(captured, 1000), 0.01);
    EXPECT_TRUE(notices(sinks).empty()) << notices(sinks).front();
    stop_audio_captures(std::move(set.captures));
}
