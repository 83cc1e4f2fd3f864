// The audio capture of a recording: per source, a capture thread that opens the source on the
// sound system, turns every packet into 48 kHz stereo float and pushes it into the source's feed,
// follows a change of the default device, notices a program that closed and, whatever fails,
// reports once, waits 2 s and tries again; and the set of a recording's captures with their start
// and their stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/audio/audio_feed.hpp"
#include "commands/audio/audio_handoff.hpp"
#include "commands/audio/windows_audio.hpp"
#include "commands/tools/recorder_notices.hpp"

namespace lorvek::commands::audio {

enum class SampleFormat { F32, I16, I24, I32 };

struct MixLayout {
    SampleFormat kind = SampleFormat::F32;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    bool operator==(const MixLayout&) const = default;
};

// "MixLayout { kind: F32, channels: 2, rate: 48000 }"
std::string describe_layout(const MixLayout& layout);
std::size_t sample_size(SampleFormat kind);

struct StereoResampler {
    explicit StereoResampler(MixLayout l) : layout(l), step(static_cast<double>(l.rate) / 48000.0) {}
    MixLayout layout;
    double step;
    double phase = 0.0;
    bool has_previous = false;
    float previous_left = 0.0f;
    float previous_right = 0.0f;
};

float decode_sample(SampleFormat kind, const std::byte* bytes);
// Appends the run's whole frames to `out` as interleaved 48 kHz left/right samples.
void mix_to_stereo_48k(StereoResampler& resampler, std::span<const std::byte> bytes, std::vector<float>& out);

// The layout a device's own format gives, or none when Lorvek cannot read it (an unknown sample
// type, no channels, or a rate of 0).
std::optional<MixLayout> layout_from_format(const platform::audio::StreamFormat& format);

// The capture thread's body; returns once it has seen `stop` set.
void run_audio_capture(AudioSource source, SharedSampleQueue queue, tools::NoticeSinks sinks, tools::StopFlag stop);

struct AudioCapture {
    AudioCapture() = default;
    AudioCapture(AudioCapture&&) noexcept = default;
    AudioCapture& operator=(AudioCapture&&) noexcept = delete;
    // Dropped without stop_audio_captures: the flags are set and the thread ends on its own.
    ~AudioCapture();

    AudioFeed feed;
    tools::StopFlag stop;
    std::shared_future<void> finished;  // made ready as the thread's last act
    std::optional<std::thread> thread;
};

struct AudioCaptureSet {
    std::vector<AudioCapture> captures;
    std::vector<std::string> feed_urls;
};

// Starts one capture and feed per usable source, in order; never fails (problems are warnings).
AudioCaptureSet start_audio_captures(const std::vector<std::string>& ids, const tools::NoticeSinks& sinks);
// Sets every stop flag, waits for the threads with one 3 s deadline for the whole set, then stops
// every feed.
void stop_audio_captures(std::vector<AudioCapture> captures);

// The set in the form the recorder holds it.
RecorderAudio recorder_audio(AudioCaptureSet set);

// The state records that make recordings carry sound: the recorder's start options with the audio
// starter over these capture threads, and the picker's sound inventory (PulseAudio's sources).
std::shared_ptr<RecorderStartOptions> make_recorder_start_options();
std::shared_ptr<AudioSourceInventory> make_audio_source_inventory();

inline constexpr std::string_view kCaptureLogTarget = "lorvek_lib::commands::wasapi_capture";
inline constexpr auto kRetryWait = std::chrono::seconds(2);
inline constexpr auto kStopDeadline = std::chrono::seconds(3);

}  // namespace lorvek::commands::audio
