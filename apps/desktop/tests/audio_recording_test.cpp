// Whole recordings with sound, through the real dispatcher: a private Xvfb for the picture, a
// private PulseAudio with a null sink and a pipe source for the sound, real ffmpeg encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/path_grants.hpp"
#include "commands/record/state.hpp"
#include "commands/audio/wasapi_capture.hpp"
#include "support/audio_analysis.hpp"
#include "support/command_call.hpp"
#include "support/env.hpp"
#include "support/sessions.hpp"
#include "support/test_records.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::audio;
using namespace std::chrono_literals;
namespace lt = lorvek::testing;
namespace fs = std::filesystem;
using Json = lorvek::core::json::Value;

namespace {

double media_seconds(const std::string& file) {
    try {
        const std::string out = lt::run_capture("ffprobe -v error -show_entries format=duration -of csv=p=0 'file:" + file + "' 2>/dev/null");
        return out.empty() ? 0 : std::stod(out);
    } catch (const std::exception&) {
        return 0;  // not readable yet
    }
}

// Waits (bounded) until the capture being written holds at least `seconds` of media.
bool wait_for_media(const std::string& file, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!file.empty() && fs::exists(file) && media_seconds(file) >= seconds) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

class SoundBackend {
public:
    SoundBackend()
        : pulse_("load-module module-pipe-source source_name=lorvek_test_mic file=" + dir_.path() +
                 "/mic.fifo format=float32le rate=48000 channels=2 source_properties=device.description=TestMic"),
          timeline_("LORVEK_TIMELINE_LOG", dir_.path() + "/timeline.log"), app_([this] {
              auto records = lorvek::test::records();
              records.grants = grants_;
              records.start_options = make_recorder_start_options();
              records.audio_sources = make_audio_source_inventory();
              return records;
          }()) {}

    Json call(const std::string& name, Json args = Json::object()) {
        auto r = lt::call_command(app_, name, std::move(args));
        EXPECT_EQ(r.kind, lorvek::ipc::Reply::Kind::json) << name << ": " << r.text;
        return r.kind == lorvek::ipc::Reply::Kind::json ? Json::parse(r.text) : Json();
    }

    // Records `seconds` with these sources; the capture file's path.
    std::string record(const std::vector<std::string>& sources, std::chrono::milliseconds length) {
        fs::create_directories(dir_.path() + "/root");
        grants_->grant_path(dir_.path() + "/root");  // a folder the user picked
        Json config{{"output_dir", dir_.path() + "/root"}, {"encoder", "cpu"}, {"framerate", 15},
                    {"capture_cursor", false}, {"audio_sources", sources}};
        Json started = call("start_recording", Json{{"config", config}});
        EXPECT_EQ(started["recording"], true) << started.dump();
        // `length` of media on disk, not of wall time: a loaded machine starts ffmpeg late, and a
        // stop before it connected to the audio feeds leaves no capture at all.
        const std::string capture = started.value("file_path", std::string());
        EXPECT_TRUE(wait_for_media(capture, std::chrono::duration<double>(length).count())) << capture;
        Json status = call("get_recording_status");
        EXPECT_FALSE(status.contains("audio_notices")) << status.dump();
        Json stopped = call("stop_recording");
        return stopped["file_path"].get<std::string>();
    }

    // Waits (bounded) until the sound server plays at least `count` streams.
    bool wait_for_playing(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string list = pulse_.pactl("list short sink-inputs");
            if (static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string player(const std::string& name) { return lt::copy_player(dir_.path(), name); }
    std::string tone(double hz) {
        const std::string path = dir_.path() + "/tone" + std::to_string(static_cast<int>(hz)) + ".wav";
        lt::write_tone_wav(path, hz, 30);
        return path;
    }
    std::string fifo() const { return dir_.path() + "/mic.fifo"; }

private:
    lt::TempDir dir_;
    lt::XvfbSession x_{320, 240};
    lt::PulseSession pulse_;
    lt::ScopedEnv timeline_;
    std::shared_ptr<lorvek::app::PathGrants> grants_ = std::make_shared<lorvek::app::PathGrants>();
    lorvek::ipc::App app_;
};

std::string audio_codec(const std::string& file) {
    return lt::run_capture("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 '" + file + "'");
}

// The null sink needs up to 2 s before a new capture hears it (longer on a loaded machine), so the
// recordings run 7 s, and a tone that must be there is measured where it is strongest; a tone that
// must be left out is measured over the whole recording.
constexpr auto kLength = 7s;

}  // namespace

TEST(AudioRecording, SystemAudioToneIsTheRecordingsAacTrack) {
    SoundBackend b;
    lt::BackgroundProcess playing({"paplay", b.tone(440)});
    ASSERT_TRUE(b.wait_for_playing(1)) << "paplay never reached the sound server";
    Json sources = b.call("get_recording_sources");
    ASSERT_GE(sources["audio_sources"].size(), 3u) << sources.dump();
    EXPECT_EQ(sources["audio_sources"][0]["id"], "win-loopback:default");
    EXPECT_EQ(sources["recommended_audio_source_ids"], (Json::array({"win-loopback:default", "win-input:default"})));

    const std::string file = b.record({"win-loopback:default"}, kLength);
    EXPECT_EQ(audio_codec(file), "aac\n");
    auto sound = lt::decode_mono_48k({"-i", file});
    EXPECT_GT(sound.size(), 48000u * 5);
    EXPECT_NEAR(lt::dominant_frequency(sound), 440, 3);
}

TEST(AudioRecording, TwoSourcesAreMixed) {
    SoundBackend b;
    lt::BackgroundProcess playing({"paplay", b.tone(440)});
    lt::BackgroundProcess mic({"sh", "-c", "exec ffmpeg -v error -re -f lavfi -i sine=frequency=1000:duration=40 "
                                           "-f f32le -ac 2 -ar 48000 -y " + b.fifo()});
    const std::string file = b.record({"win-loopback:default", "win-input:lorvek_test_mic"}, kLength);
    auto sound = lt::decode_mono_48k({"-i", file});
    EXPECT_GT(lt::strongest_tone_amplitude(sound, 440), 0.2);
    // lavfi's sine has amplitude 1/8; the stand-in microphone may deliver late, with gaps.
    EXPECT_GT(lt::strongest_tone_amplitude(sound, 1000), 0.04);
}

TEST(AudioRecording, OneProgramsSoundLeavesTheOtherOut) {
    SoundBackend b;
    lt::BackgroundProcess wanted({b.player("playtone_a"), b.tone(440)});
    lt::BackgroundProcess other({b.player("playtone_b"), b.tone(1000)});
    // Both players are up before the recording looks for the wanted one.
    ASSERT_TRUE(b.wait_for_playing(2)) << "the players never reached the sound server";
    const std::string file = b.record({"win-app:" + lt::unique_program_name("playtone_a")}, kLength);
    auto sound = lt::decode_mono_48k({"-i", file});
    EXPECT_NEAR(lt::dominant_frequency(sound), 440, 3);
    EXPECT_GT(lt::strongest_tone_amplitude(sound, 440), 0.2);
    EXPECT_LT(lt::tone_amplitude(sound, 1000), 0.005);
}
