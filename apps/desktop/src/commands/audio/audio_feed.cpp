/*
 * Streams captured sound to one recording's encoder at the pace of real time. open_audio_feed
 * binds the listener and starts a thread in serve_audio_feed, which accepts a connection, checks
 * its pid, sets its clock in begin_stream, sends the header and then repeats run_tick. A tick lets
 * plan_feed_tick weigh the stream position against elapsed time, moves samples from the queue to
 * pending and sends the whole blocks. The AudioFeed object and its thread share the queue, stop
 * flag, pid and origin through shared pointers, so the thread can outlive the object. The origin
 * is read once per connection, so it must be set before one is accepted.
 */
#include "commands/audio/audio_feed.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "commands/audio/audio_feed_format.hpp"
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/sockets.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "platform/loopback_peer.hpp"

namespace lorvek::commands::audio {
namespace {

// run_tick sends the memory of its floats as it stands, and the track's codec expects
// little-endian samples.
static_assert(std::endian::native == std::endian::little, "feed samples are sent in host order");

using Clock = std::chrono::steady_clock;
using tcp = core::sockets::tcp;
namespace asio_error = boost::asio::error;

// How long one wait for room in the connection lasts before the stop flag is looked at again.
constexpr auto kSendWait = std::chrono::milliseconds(250);

// The stream is non-blocking: a full connection is waited on in kSendWait steps, so a stalled
// client never keeps the feed from stopping.
std::expected<void, std::string> write_all_unless_stopped(tcp::socket& stream, const tools::StopRequest& stop,
                                                          std::span<const std::uint8_t> bytes) {
    // A write may take only part of the bytes, so the span shrinks until nothing is left. On an
    // error some bytes may already be out and the stream can end inside a block, so callers must
    // drop the connection instead of sending again.
    while (!bytes.empty()) {
        core::sockets::error_code ec;
        const std::size_t n = stream.write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (!ec && n > 0) {
            bytes = bytes.subspan(n);
            continue;
        }
        if (!ec) return std::unexpected(std::string("write zero: the connection took no bytes"));
        if (ec != asio_error::would_block && ec != asio_error::try_again && ec != asio_error::interrupted)
            return std::unexpected(core::errno_text(ec.value()));
        // The flag is looked at only after a write that made no progress, so a client that keeps
        // reading still gets the whole buffer. An interrupted write is tried again without
        // waiting.
        if (stop.is_set()) return std::unexpected(std::string("interrupted: the feed is stopping"));
        if (ec == asio_error::would_block || ec == asio_error::try_again) {
            auto ready = core::io::wait_ready(stream.native_handle(), core::io::Ready::write, kSendWait);
            if (!ready) return std::unexpected(core::errno_text(ready.error()));
        }
    }
    return {};
}

// The non-blocking mode is what lets write_all_unless_stopped see would_block and look at the stop
// flag. Disabling Nagle's delay keeps the small 10 ms blocks from being held back to be merged.
std::expected<void, std::string> prepare_stream(tcp::socket& stream) {
    core::sockets::error_code ec;
    stream.non_blocking(true, ec);
    if (!ec) stream.set_option(tcp::no_delay(true), ec);
    if (ec) return std::unexpected(core::errno_text(ec.value()));
    return {};
}

// The queue counts single floats, two per stereo frame, while all pacing is done in frames. If the
// queue cannot be read, it counts as empty and the plan falls back to silence.
std::int64_t queued_frames(core::Guarded<SampleQueue>& queue) {
    auto n = queue.with([](SampleQueue& q) { return q.samples.size() / 2; });
    return n ? static_cast<std::int64_t>(*n) : 0;
}

// The feed serves its encoder only: a connection that does not come from the process the recorder
// started for this recording is closed at once. Returns the accepted stream, or none.
std::optional<tcp::socket> accept_from_encoder(tcp::acceptor& listener, const std::string& source,
                                               const EncoderPid& encoder, const tools::StopRequest& stop,
                                               bool& would_block) {
    // Set only when nobody was waiting to connect. The caller then sleeps and may clear the queue;
    // after a failed accept or a refusal it tries again directly.
    would_block = false;
    auto conn = core::sockets::accept(listener);
    if (!conn) {
        const auto& ec = conn.error();
        if (ec == asio_error::would_block || ec == asio_error::try_again || ec == asio_error::interrupted) {
            would_block = true;
            return std::nullopt;
        }
        core::log::target(kFeedLogTarget)->warn("audio feed {}: accept failed: {}", source, core::errno_text(ec.value()));
        // Keeps an accept that fails again and again from spinning the thread and flooding the
        // log.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::nullopt;
    }
    // ffmpeg may connect before the recorder has noted its pid.
    const auto bound = Clock::now() + kEncoderPidWait;
    while (encoder->load() == kEncoderPending && !stop.is_set() && Clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::int64_t pid = encoder->load();
    // A pid still pending after the wait is 0 and is refused here. The upper bound comes before
    // the cast, which would otherwise wrap a larger value onto some other process's pid.
    if (pid <= 0 || pid > UINT32_MAX ||
        !platform::loopback_peer_is(conn->native_handle(), static_cast<std::uint32_t>(pid))) {
        core::log::target(kFeedLogTarget)
            ->warn("audio feed {}: refused a connection that did not come from this recording's ffmpeg", source);
        return std::nullopt;
    }
    return std::move(*conn);
}

// While a client is served, anyone else who connects is turned away at once.
void refuse_waiting(tcp::acceptor& listener, const std::string& source) {
    // The limit of eight per tick keeps a burst of connections from holding up the blocks of the
    // client being served.
    for (int i = 0; i < 8; ++i) {
        if (!core::sockets::accept(listener)) return;  // closed again as it goes
        core::log::target(kFeedLogTarget)->warn("audio feed {}: refused a second connection", source);
    }
}

// The state of one client, made anew for each connection so that block times and cluster state
// start over. position counts the frames scheduled so far, silence included, while
// writer.frames_written counts those already put into blocks; the difference is the part block
// waiting in pending. begin_stream must set start and base_ms before the first run_tick.
struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {
        pending.reserve(3840);
        out.reserve(3840 + 64);
    }
    tcp::socket stream;
    Clock::time_point start;
    MatroskaBlockWriter writer;
    std::vector<float> pending;
    std::vector<std::uint8_t> out;
    std::int64_t position = 0;
    bool lead_permission = true;
};

// A missing origin and one not yet set both give 0, which selects the wall clock.
std::int64_t origin_of(const FeedOrigin& origin) { return origin ? origin->load() : 0; }

// Starts a connection's stream. Without an origin it begins now, on the wall clock, and what was
// queued before is stale. With one it begins at the first picture: the samples queued since then
// are sent first (the newest is now), after silence for any part of the span the queue no longer
// holds, so a late ffmpeg still gets the sound of the picture it was handed.
void begin_stream(Connection& c, core::Guarded<SampleQueue>& queue, std::int64_t origin_us) {
    if (origin_us <= 0) {
        clear_samples(queue);
        c.start = Clock::now();
        const auto wall_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        c.writer.base_ms = feed_base_ms(0, 0, wall_ms);
        return;
    }
    // The origin has to be a steady_clock reading, because it is turned straight into a time point
    // of that clock.
    c.start = Clock::time_point(std::chrono::microseconds(origin_us));
    // Block 0 is the origin itself: the lead silence below covers the time until now.
    c.writer.base_ms = 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start).count();
    // Example: 1 s after the origin the target is 48000 frames. With 36000 queued, 12000 are
    // missing, so 12000 frames of silence go first and position starts at 12000. After a
    // reconnect, samples the earlier connection took count as missing in the same way.
    const std::int64_t missing = feed_target_frames(elapsed) - queued_frames(queue);
    // The queue already reaches now: no lead silence may push it later.
    c.lead_permission = false;
    if (missing <= 0) return;
    c.pending.insert(c.pending.end(), static_cast<std::size_t>(2 * missing), 0.0f);
    c.position = missing;
}

// One tick; an error ends the connection.
std::expected<void, std::string> run_tick(Connection& c, core::Guarded<SampleQueue>& queue, const tools::StopRequest& stop) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start).count();
    const std::int64_t k = feed_target_frames(elapsed);
    // The count is taken before the samples are, in a separate access to the queue. Samples that
    // arrive in between stay there for the next tick.
    const FeedTickPlan plan = plan_feed_tick(c.position, k, queued_frames(queue), c.lead_permission);

    // The order of these steps is the order of the sound: lead silence, then queued frames, then
    // tail silence. Dropped frames leave the front of the queue before any are taken, so the
    // oldest sound is lost. Each count is doubled because a frame is two floats.
    c.pending.insert(c.pending.end(), static_cast<std::size_t>(2 * plan.lead), 0.0f);
    (void)queue.with([&](SampleQueue& q) {
        auto drop = std::min<std::size_t>(static_cast<std::size_t>(2 * plan.drop), q.samples.size());
        q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(drop));
        auto take = std::min<std::size_t>(static_cast<std::size_t>(2 * plan.send), q.samples.size());
        c.pending.insert(c.pending.end(), q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(take));
        q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(take));
    });
    c.pending.insert(c.pending.end(), static_cast<std::size_t>(2 * plan.tail), 0.0f);
    c.position = plan.position;
    c.lead_permission = plan.lead_permission;

    // Only whole blocks are sent and the rest waits for a later tick. With 700 frames pending,
    // 1400 floats, one block of 960 goes out and 440 floats stay.
    const std::size_t blocks = c.pending.size() / kBlockSamples;
    if (blocks == 0) return {};
    c.out.clear();
    for (std::size_t b = 0; b < blocks; ++b) {
        auto* first = reinterpret_cast<const std::uint8_t*>(c.pending.data() + b * kBlockSamples);
        write_feed_block(c.writer, std::span<const std::uint8_t>(first, kBlockBytes), c.out);
    }
    // The samples are already copied into out, so they can go before the write. If that write
    // fails they are not sent again, because the connection ends.
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(blocks * kBlockSamples));
    return write_all_unless_stopped(c.stream, stop, c.out);
}

// Runs on the feed's own thread until the stop flag is set. A client that leaves or fails ends
// only its own connection, and the outer loop then waits for the next one with a fresh header and
// clock.
void serve_audio_feed(tcp::acceptor listener, SharedSampleQueue queue, tools::StopFlag stop, EncoderPid encoder,
                      FeedOrigin origin, std::string source) {
    auto log = core::log::target(kFeedLogTarget);
    while (!stop->is_set()) {
        bool would_block = false;
        auto accepted = accept_from_encoder(listener, source, encoder, *stop, would_block);
        if (!accepted) {
            if (would_block) {
                // Once the picture has begun, its sound is kept for the ffmpeg still to come.
                if (origin_of(origin) <= 0) clear_samples(*queue);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        if (auto ready = prepare_stream(*accepted); !ready) {
            log->info("audio feed {}: connection ended: {}", source, ready.error());
            continue;
        }
        Connection c(std::move(*accepted));
        // The clock starts before the header is sent, so time spent sending it counts as elapsed
        // and the first tick makes up for it.
        begin_stream(c, *queue, origin_of(origin));
        const auto header = write_feed_header(kFeedRate, kFeedChannels);
        if (auto sent = write_all_unless_stopped(c.stream, *stop, header); !sent) {
            log->info("audio feed {}: connection ended: {}", source, sent.error());
            continue;
        }
        while (!stop->is_set()) {
            if (auto ticked = run_tick(c, *queue, *stop); !ticked) {
                log->info("audio feed {}: connection ended: {}", source, ticked.error());
                break;
            }
            refuse_waiting(listener, source);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace

void push_samples(core::Guarded<SampleQueue>& queue, std::span<const float> samples) {
    (void)queue.with([&](SampleQueue& q) {
        q.samples.insert(q.samples.end(), samples.begin(), samples.end());
        if (q.samples.size() > q.max_samples) {
            std::size_t excess = q.samples.size() - q.max_samples;
            // Rounding up to an even count keeps left and right paired: 3 samples too many remove
            // 4. The min below matters when an odd-sized queue is to be emptied entirely, where
            // rounding would reach past the end.
            excess += excess % 2;
            excess = std::min(excess, q.samples.size());
            q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(excess));
        }
    });
}

void clear_samples(core::Guarded<SampleQueue>& queue) {
    (void)queue.with([](SampleQueue& q) { q.samples.clear(); });
}

// The product is formed in 128 bits because 64 bits would overflow after about 53 hours of
// nanoseconds times 48000. The result is rounded down, and 5 ms gives 240 frames.
std::int64_t feed_target_frames(std::int64_t elapsed_ns) {
    return static_cast<std::int64_t>(static_cast<__int128>(elapsed_ns) * kFeedRate / 1'000'000'000);
}

// Here n is the stream position, k the real-time target and g the queued frames. Example with
// permission: n=0, k=4800, g=960 gives lead 4320 and send 960, so the position becomes 5280. With
// g=0 and k=2400 only the tail is used, 480 frames, which keeps the stream at most 40 ms behind.
FeedTickPlan plan_feed_tick(std::int64_t n, std::int64_t k, std::int64_t g, bool lead_permission) {
    FeedTickPlan p;
    if (g > 0) {
        // e is how far the stream would run past the 40 ms allowance if the whole queue were sent.
        // An excess of up to 480 frames is worked off one frame per tick, which is hard to hear; a
        // larger one is cut at once. At n=k=4800, g=2000 drops 1 frame and g=3000 drops 1080.
        const std::int64_t e = n + g - (k + kFeedAheadFrames);
        p.drop = e <= 0 ? 0 : (e <= kFeedLeadFrames ? 1 : std::min(e, g));
    }
    const std::int64_t g2 = g - p.drop;
    p.lead = (lead_permission && g2 > 0 && k - kFeedLeadFrames > n) ? k - kFeedLeadFrames - n : 0;
    const std::int64_t n1 = n + p.lead;
    const std::int64_t room = std::max<std::int64_t>(0, k + kFeedAheadFrames - n1);
    p.send = std::min(g2, room);
    std::int64_t pos = n1 + p.send;
    // Tail silence is allowed only when the whole queue is being sent; otherwise it would land in
    // the middle of waiting sound.
    p.tail = (g2 <= room && k - kFeedAheadFrames > pos) ? k - kFeedAheadFrames - pos : 0;
    // Permission returns once the stream had to be filled with silence, and is used up by the
    // first queued frames sent without a tail. Continuous sound therefore gets no silence inserted
    // before it.
    p.lead_permission = p.tail > 0 || (lead_permission && p.send == 0);
    p.position = pos + p.tail;
    return p;
}

// Example: an origin at 1,000,000 us and now at 1,250,000 us give 250 + 25 = 275 ms. A time before
// the origin would be negative and yields 25, which keeps the unsigned result from wrapping.
std::uint64_t feed_base_ms(std::int64_t origin_us, std::int64_t now_us, std::int64_t wall_ms) {
    constexpr std::int64_t kAfterConnection = 25;
    const std::int64_t ms = origin_us > 0 ? (now_us - origin_us) / 1000 : wall_ms;
    return ms < 0 ? kAfterConnection : static_cast<std::uint64_t>(ms + kAfterConnection);
}

AudioFeed& AudioFeed::operator=(AudioFeed&& other) noexcept {
    if (this != &other) {
        if (stop) stop->set();
        // Destroying or overwriting a joinable std::thread ends the program, so the old thread is
        // detached after being told to stop.
        if (thread && thread->joinable()) thread->detach();
        queue = std::move(other.queue);
        stop = std::move(other.stop);
        encoder = std::move(other.encoder);
        origin = std::move(other.origin);
        thread = std::move(other.thread);
        // Moving an optional leaves it engaged around an empty thread; the reset makes the source
        // plainly threadless.
        other.thread.reset();
        port = other.port;
    }
    return *this;
}

AudioFeed::~AudioFeed() {
    // Does not wait, so the port may stay bound for a moment after the object is gone.
    // stop_audio_feed is the way to wait for the thread.
    if (stop) stop->set();
    if (thread && thread->joinable()) thread->detach();
}

std::expected<AudioFeed, std::string> open_audio_feed(std::string source_text) {
    auto listener = core::sockets::listen_loopback(core::runtime::task_executor(), 4);
    if (!listener) return std::unexpected(core::errno_text(listener.error().value()));
    core::sockets::error_code ec;
    const auto bound = listener->local_endpoint(ec);
    if (ec) return std::unexpected(core::errno_text(ec.value()));

    // Everything shared exists before the thread starts, and the thread gets its own copies of the
    // pointers.
    AudioFeed feed;
    feed.port = bound.port();
    feed.queue = std::make_shared<core::Guarded<SampleQueue>>();
    feed.stop = std::make_shared<tools::StopRequest>();
    feed.encoder = std::make_shared<std::atomic<std::int64_t>>(kEncoderPending);
    feed.origin = std::make_shared<std::atomic<std::int64_t>>(0);
    try {
        feed.thread.emplace([listener = std::move(*listener), queue = feed.queue, stop = feed.stop,
                             encoder = feed.encoder, origin = feed.origin, source = std::move(source_text),
                             port = feed.port]() mutable {
            // Thread names are cut at 15 bytes; the port keeps each feed's distinct.
            core::name_this_thread(fmt::format("lv-feed-{}", port));
            serve_audio_feed(std::move(listener), std::move(queue), std::move(stop), std::move(encoder),
                             std::move(origin), std::move(source));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return feed;
}

// Storing a pid ends the wait in accept_from_encoder, so it has to arrive within kEncoderPidWait
// of the encoder's connection. A null pointer is ignored.
void expect_encoder(const EncoderPid& encoder, std::int64_t pid) {
    if (encoder) encoder->store(pid);
}

void stop_audio_feed(AudioFeed feed) {
    // The flag must be set before the join, or the join would wait on a loop that has no reason to
    // end. A stalled client delays it by about one kSendWait.
    if (feed.stop) feed.stop->set();
    if (feed.thread && feed.thread->joinable()) feed.thread->join();
    feed.thread.reset();
}

void report_audio_info(const tools::NoticeSinks& sinks, std::string_view message) {
    core::log::target(kFeedLogTarget)->info("audio: {}", message);
    if (sinks.notices) tools::push_recorder_notice(*sinks.notices, fmt::format("audio: {}", message));
}

void report_audio_warning(const tools::NoticeSinks& sinks, std::string_view message) {
    core::log::target(kFeedLogTarget)->warn("audio: {}", message);
    if (sinks.notices) tools::push_recorder_notice(*sinks.notices, fmt::format("audio: {}", message));
    if (!sinks.audio_notices) return;
    (void)sinks.audio_notices->with([&](std::vector<std::string>& list) {
        // Only the last entry is compared, so A, B, A is kept as three entries. Once the list is
        // full, later warnings are left out of it but still reach the log and the notice ring.
        if (!list.empty() && list.back() == message) return;
        if (list.size() >= kMaxAudioNotices) return;
        list.emplace_back(message);
    });
}

}  // namespace lorvek::commands::audio
