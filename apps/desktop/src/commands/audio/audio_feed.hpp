// One audio feed per captured source: a loopback TCP listener, a bounded sample queue that the
// capture thread fills, and a server thread that streams the queue to its one client (the
// recording's ffmpeg child) as paced Matroska float PCM, 48 kHz stereo, in 10 ms blocks. Also the
// two report operations that carry every audio message of a recording to the log and the notices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "commands/tools/recorder_notices.hpp"
#include "core/guarded.hpp"

namespace lorvek::commands::audio {

inline constexpr std::size_t kMaxQueuedSamples = 1'920'000;  // 20 s of stereo frames

struct SampleQueue {
    std::deque<float> samples;
    std::size_t max_samples = kMaxQueuedSamples;
};
using SharedSampleQueue = std::shared_ptr<core::Guarded<SampleQueue>>;

// Appends; when over the limit, the oldest whole frames go first.
void push_samples(core::Guarded<SampleQueue>& queue, std::span<const float> samples);
void clear_samples(core::Guarded<SampleQueue>& queue);

// What one 5 ms tick schedules, in frames: dropped from the queue, lead silence, queued frames
// sent, tail silence; then the new stream position and lead permission.
struct FeedTickPlan {
    std::int64_t drop = 0;
    std::int64_t lead = 0;
    std::int64_t send = 0;
    std::int64_t tail = 0;
    std::int64_t position = 0;
    bool lead_permission = true;
};

inline constexpr std::int64_t kFeedAheadFrames = 1920;  // 40 ms
inline constexpr std::int64_t kFeedLeadFrames = 480;    // 10 ms

// The pacing rule: keeps the stream within 40 ms of real time (`target` frames since the
// connection), filling gaps with silence and dropping what runs ahead.
FeedTickPlan plan_feed_tick(std::int64_t position, std::int64_t target, std::int64_t queued_frames,
                            bool lead_permission);

// The real-time target after `elapsed_ns` since the connection, in 48 kHz frames.
std::int64_t feed_target_frames(std::int64_t elapsed_ns);

using EncoderPid = std::shared_ptr<std::atomic<std::int64_t>>;
inline constexpr std::int64_t kEncoderPending = 0;
// A connection that comes while the encoder is pending waits this long for its pid, then is refused.
inline constexpr auto kEncoderPidWait = std::chrono::seconds(5);

// Where the feed's block times count from: the steady-clock microseconds (as BgraFrame's
// captured_at_us) of the recording's first picture, whose frame 0 ffmpeg shows at time 0; 0 while
// unknown, and the blocks carry the wall clock since the Unix epoch (a grabber that stamps its frames
// with the wall clock). Set by the recorder before ffmpeg starts; from then on the queue keeps its
// samples for that ffmpeg, which gets them from the origin on, however late it connects.
using FeedOrigin = std::shared_ptr<std::atomic<std::int64_t>>;

// The first block time of a connection made at `now_us` (steady) or `wall_ms` (epoch): 25 ms past
// the connection on the origin's clock.
std::uint64_t feed_base_ms(std::int64_t origin_us, std::int64_t now_us, std::int64_t wall_ms);

struct AudioFeed {
    AudioFeed() = default;
    AudioFeed(AudioFeed&&) noexcept = default;
    AudioFeed& operator=(AudioFeed&&) noexcept;
    // Dropped without stop_audio_feed: the stop flag is set and the thread ends by itself.
    ~AudioFeed();

    SharedSampleQueue queue;
    tools::StopFlag stop;
    // The pid of the one process the feed serves: kEncoderPending until the recorder has started it.
    EncoderPid encoder;
    FeedOrigin origin;
    std::optional<std::thread> thread;
    std::uint16_t port = 0;
};

// Names the process the feed serves (the recording's ffmpeg, right after it was started), or
// kEncoderPending just before one is started. Any other connection is refused, other children of
// this program (WebKit's network process, which the page can point at loopback) included.
void expect_encoder(const EncoderPid& encoder, std::int64_t pid);

// Binds 127.0.0.1 on a free port and starts the server thread "lorvek-audio-feed-{port}".
// Error: the system's description of the step that failed.
std::expected<AudioFeed, std::string> open_audio_feed(std::string source_text);

// Sets the stop flag and joins the server thread.
void stop_audio_feed(AudioFeed feed);

// Reports for a recording: to the log and the notice ring with "audio: ", warnings also to the
// audio notices list (at most 20, no repeat of the last one).
void report_audio_info(const tools::NoticeSinks& sinks, std::string_view message);
void report_audio_warning(const tools::NoticeSinks& sinks, std::string_view message);

inline constexpr std::size_t kMaxAudioNotices = 20;
inline constexpr std::string_view kFeedLogTarget = "lorvek_lib::commands::audio_feed";

}  // namespace lorvek::commands::audio
