#include "commands/audio/audio_feed.hpp"

#include "core/errno_text.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "commands/audio/audio_feed_format.hpp"
#include "core/log.hpp"
#include "platform/loopback_peer.hpp"

namespace lorvek::commands {
namespace {

static_assert(std::endian::native == std::endian::little, "feed samples are sent in host order");

using Clock = std::chrono::steady_clock;


class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::expected<void, std::string> write_all_unless_stopped(int fd, const std::atomic<bool>& stop,
                                                          std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return std::unexpected(std::string("write zero: the connection took no bytes"));
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ETIMEDOUT) {
            if (stop.load()) return std::unexpected(std::string("interrupted: the feed is stopping"));
            continue;
        }
        return std::unexpected(core::errno_text(err));
    }
    return {};
}

std::expected<void, std::string> prepare_stream(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(core::errno_text(errno));
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(core::errno_text(errno));
    timeval tv{0, 250'000};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(core::errno_text(errno));
    return {};
}

std::int64_t queued_frames(core::Guarded<SampleQueue>& queue) {
    auto n = queue.with([](SampleQueue& q) { return q.samples.size() / 2; });
    return n ? static_cast<std::int64_t>(*n) : 0;
}

// The feed serves its encoder only: a connection that does not come from the process the recorder
// started for this recording is closed at once. Returns the accepted stream, or none.
std::optional<Fd> accept_from_encoder(int listener, const std::string& source, const EncoderPid& encoder,
                                      const std::atomic<bool>& stop, bool& would_block) {
    would_block = false;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            would_block = true;
            return std::nullopt;
        }
        core::log::target(kFeedLogTarget)->warn("audio feed {}: accept failed: {}", source, core::errno_text(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::nullopt;
    }
    Fd conn(fd);
    // ffmpeg may connect before the recorder has noted its pid.
    const auto bound = Clock::now() + kEncoderPidWait;
    while (encoder->load() == kEncoderPending && !stop.load() && Clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::int64_t pid = encoder->load();
    if (pid <= 0 || pid > UINT32_MAX || !platform::loopback_peer_is(conn.get(), static_cast<std::uint32_t>(pid))) {
        core::log::target(kFeedLogTarget)
            ->warn("audio feed {}: refused a connection that did not come from this recording's ffmpeg", source);
        return std::nullopt;
    }
    return conn;
}

// While a client is served, anyone else who connects is turned away at once.
void refuse_waiting(int listener, const std::string& source) {
    for (int i = 0; i < 8; ++i) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ::close(fd);
        core::log::target(kFeedLogTarget)->warn("audio feed {}: refused a second connection", source);
    }
}

struct Connection {
    explicit Connection(Fd s) : stream(std::move(s)) {
        pending.reserve(3840);
        out.reserve(3840 + 64);
    }
    Fd stream;
    Clock::time_point start;
    MatroskaBlockWriter writer;
    std::vector<float> pending;
    std::vector<std::uint8_t> out;
    std::int64_t position = 0;
    bool lead_permission = true;
};

std::uint64_t base_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 25 : static_cast<std::uint64_t>(ms) + 25;
}

// One tick; an error ends the connection.
std::expected<void, std::string> run_tick(Connection& c, core::Guarded<SampleQueue>& queue, const std::atomic<bool>& stop) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.start).count();
    const std::int64_t k = feed_target_frames(elapsed);
    const FeedTickPlan plan = plan_feed_tick(c.position, k, queued_frames(queue), c.lead_permission);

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

    const std::size_t blocks = c.pending.size() / kBlockSamples;
    if (blocks == 0) return {};
    c.out.clear();
    for (std::size_t b = 0; b < blocks; ++b) {
        auto* first = reinterpret_cast<const std::uint8_t*>(c.pending.data() + b * kBlockSamples);
        write_feed_block(c.writer, std::span<const std::uint8_t>(first, kBlockBytes), c.out);
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(blocks * kBlockSamples));
    return write_all_unless_stopped(c.stream.get(), stop, c.out);
}

void serve_audio_feed(Fd listener, SharedSampleQueue queue, StopFlag stop, EncoderPid encoder, std::string source) {
    auto log = core::log::target(kFeedLogTarget);
    while (!stop->load()) {
        bool would_block = false;
        auto accepted = accept_from_encoder(listener.get(), source, encoder, *stop, would_block);
        if (!accepted) {
            if (would_block) {
                clear_samples(*queue);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        if (auto ready = prepare_stream(accepted->get()); !ready) {
            log->info("audio feed {}: connection ended: {}", source, ready.error());
            continue;
        }
        clear_samples(*queue);
        Connection c(std::move(*accepted));
        c.start = Clock::now();
        c.writer.base_ms = base_ms_now();
        const auto header = write_feed_header(kFeedRate, kFeedChannels);
        if (auto sent = write_all_unless_stopped(c.stream.get(), *stop, header); !sent) {
            log->info("audio feed {}: connection ended: {}", source, sent.error());
            continue;
        }
        while (!stop->load()) {
            if (auto ticked = run_tick(c, *queue, *stop); !ticked) {
                log->info("audio feed {}: connection ended: {}", source, ticked.error());
                break;
            }
            refuse_waiting(listener.get(), source);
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
            excess += excess % 2;
            excess = std::min(excess, q.samples.size());
            q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(excess));
        }
    });
}

void clear_samples(core::Guarded<SampleQueue>& queue) {
    (void)queue.with([](SampleQueue& q) { q.samples.clear(); });
}

std::int64_t feed_target_frames(std::int64_t elapsed_ns) {
    return static_cast<std::int64_t>(static_cast<__int128>(elapsed_ns) * kFeedRate / 1'000'000'000);
}

FeedTickPlan plan_feed_tick(std::int64_t n, std::int64_t k, std::int64_t g, bool lead_permission) {
    FeedTickPlan p;
    if (g > 0) {
        const std::int64_t e = n + g - (k + kFeedAheadFrames);
        p.drop = e <= 0 ? 0 : (e <= kFeedLeadFrames ? 1 : std::min(e, g));
    }
    const std::int64_t g2 = g - p.drop;
    p.lead = (lead_permission && g2 > 0 && k - kFeedLeadFrames > n) ? k - kFeedLeadFrames - n : 0;
    const std::int64_t n1 = n + p.lead;
    const std::int64_t room = std::max<std::int64_t>(0, k + kFeedAheadFrames - n1);
    p.send = std::min(g2, room);
    std::int64_t pos = n1 + p.send;
    p.tail = (g2 <= room && k - kFeedAheadFrames > pos) ? k - kFeedAheadFrames - pos : 0;
    p.lead_permission = p.tail > 0 || (lead_permission && p.send == 0);
    p.position = pos + p.tail;
    return p;
}

AudioFeed& AudioFeed::operator=(AudioFeed&& other) noexcept {
    if (this != &other) {
        if (stop) stop->store(true);
        if (thread && thread->joinable()) thread->detach();
        queue = std::move(other.queue);
        stop = std::move(other.stop);
        encoder = std::move(other.encoder);
        thread = std::move(other.thread);
        other.thread.reset();
        port = other.port;
    }
    return *this;
}

AudioFeed::~AudioFeed() {
    if (stop) stop->store(true);
    if (thread && thread->joinable()) thread->detach();
}

std::expected<AudioFeed, std::string> open_audio_feed(std::string source_text) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return std::unexpected(core::errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 4) != 0)
        return std::unexpected(core::errno_text(errno));
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(core::errno_text(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(core::errno_text(errno));

    AudioFeed feed;
    feed.port = ntohs(addr.sin_port);
    feed.queue = std::make_shared<core::Guarded<SampleQueue>>();
    feed.stop = std::make_shared<std::atomic<bool>>(false);
    feed.encoder = std::make_shared<std::atomic<std::int64_t>>(kEncoderPending);
    try {
        feed.thread.emplace([listener = std::move(listener), queue = feed.queue, stop = feed.stop,
                             encoder = feed.encoder, source = std::move(source_text), port = feed.port]() mutable {
            // Thread names are cut at 15 bytes; the port keeps each feed's distinct.
            (void)pthread_setname_np(pthread_self(), fmt::format("lv-feed-{}", port).substr(0, 15).c_str());
            serve_audio_feed(std::move(listener), std::move(queue), std::move(stop), std::move(encoder),
                             std::move(source));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return feed;
}

void expect_encoder(const EncoderPid& encoder, std::int64_t pid) {
    if (encoder) encoder->store(pid);
}

void stop_audio_feed(AudioFeed feed) {
    if (feed.stop) feed.stop->store(true);
    if (feed.thread && feed.thread->joinable()) feed.thread->join();
    feed.thread.reset();
}

void report_audio_info(const NoticeSinks& sinks, std::string_view message) {
    core::log::target(kFeedLogTarget)->info("audio: {}", message);
    if (sinks.notices) push_recorder_notice(*sinks.notices, fmt::format("audio: {}", message));
}

void report_audio_warning(const NoticeSinks& sinks, std::string_view message) {
    core::log::target(kFeedLogTarget)->warn("audio: {}", message);
    if (sinks.notices) push_recorder_notice(*sinks.notices, fmt::format("audio: {}", message));
    if (!sinks.audio_notices) return;
    (void)sinks.audio_notices->with([&](std::vector<std::string>& list) {
        if (!list.empty() && list.back() == message) return;
        if (list.size() >= kMaxAudioNotices) return;
        list.emplace_back(message);
    });
}

}  // namespace lorvek::commands
