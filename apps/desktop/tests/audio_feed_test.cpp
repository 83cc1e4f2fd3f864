/*
 * Tests the local TCP feed that hands sound to ffmpeg as Matroska, from the arithmetic of one
 * tick, the bounded queue and the notice lists up to a live feed with real child processes.
 * Samples pushed into the feed's queue are paced against a start time and go only to the client
 * whose process id was named with expect_encoder. The live tests therefore open the feed, spawn a
 * client, name it, wait for it, and stop the feed last, since stopping takes the feed by move.
 * They need bash, ss, ffmpeg and ffprobe on the machine.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "commands/audio/audio_feed.hpp"
#include "commands/audio/audio_feed_format.hpp"
#include "core/child_process.hpp"
#include "support/audio_analysis.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands;
using namespace lorvek::commands::audio;
using namespace lorvek::commands::tools;
using namespace std::chrono_literals;

namespace {

std::string feed_url(const AudioFeed& f) { return "tcp://127.0.0.1:" + std::to_string(f.port); }

// Connects from this process (not a child of it) and reports whether any byte arrives before
// the feed closes the connection.
bool own_connection_gets_bytes(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // A connection that cannot be made counts as no bytes, the same answer as a refusal.
        return false;
    }
    bool got = false;
    // Refused or served, the feed answers (a close or bytes); the bound is only for a feed that
    // never answers, and is long so a loaded machine's late answer still counts.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll just goes round again until the deadline. A close by
        // the feed also makes the socket readable, so it ends the wait too.
        if (::poll(&p, 1, 100) <= 0) continue;
        char b[64];
        // recv gives 0 on an orderly close and -1 on a reset; both mean that nothing was served.
        got = ::recv(fd, b, sizeof b, 0) > 0;
        break;
    }
    ::close(fd);
    return got;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Counts are in frames at 48 kHz, so 480 is 10 ms and 1920 is 40 ms. In each row the new position
// is the old one plus lead, send and tail; dropped frames never count towards it.
TEST(FeedTickPlanner, KeepsTheStreamWithin40msOfRealTime) {
    struct Case {
        const char* what;
        std::int64_t n, k, g;
        bool lead;
        FeedTickPlan want;
    };
    // Examples: with a target of 2400 and nothing queued, tail silence fills up to 2400 - 1920 =
    // 480. First sound at target 576 gets 576 - 480 = 96 frames of lead silence. From position
    // 1000 at target 1000, 2020 queued frames are 100 over the 40 ms limit, so one is dropped and
    // 1920 are sent; 5000 queued at target 0 are 3080 over, and all of those go at once.
    const Case cases[] = {
        {"nothing queued, early: header only", 0, 1000, 0, true, {0, 0, 0, 0, 0, true}},
        {"nothing queued: tail silence to 40 ms behind", 0, 2400, 0, true, {0, 0, 0, 480, 480, true}},
        {"first sound at 12 ms lands 10 ms behind", 0, 576, 1000, true, {0, 96, 1000, 0, 1096, false}},
        {"small surplus: one frame dropped", 1000, 1000, 2020, false, {1, 0, 1920, 0, 2920, false}},
        {"large surplus: dropped at once", 0, 0, 5000, true, {3080, 0, 1920, 0, 1920, false}},
        {"after real sound, no lead silence", 2000, 2500, 100, false, {0, 0, 100, 0, 2100, false}},
        {"dry spell: tail silence re-allows lead", 0, 5000, 0, false, {0, 0, 0, 3080, 3080, true}},
        {"queue runs dry this tick: sound then tail", 0, 4000, 100, true, {0, 3520, 100, 0, 3620, false}},
        {"queue dry after sending, far behind", 0, 9000, 100, false, {0, 0, 100, 6980, 7080, true}},
    };
    for (const auto& c : cases) {
        FeedTickPlan p = plan_feed_tick(c.n, c.k, c.g, c.lead);
        EXPECT_EQ(p.drop, c.want.drop) << c.what;
        EXPECT_EQ(p.lead, c.want.lead) << c.what;
        EXPECT_EQ(p.send, c.want.send) << c.what;
        EXPECT_EQ(p.tail, c.want.tail) << c.what;
        EXPECT_EQ(p.position, c.want.position) << c.what;
        EXPECT_EQ(p.lead_permission, c.want.lead_permission) << c.what;
    }
    // The argument is in nanoseconds: 12 ms at 48 frames per millisecond is 576.
    EXPECT_EQ(feed_target_frames(12'000'000), 576);
    // The 64-bit operand makes the multiplication itself 64-bit; 600 * 1'000'000'000 would
    // overflow an int.
    EXPECT_EQ(feed_target_frames(std::int64_t{600} * 1'000'000'000), 28'800'000);
}

TEST(SampleQueue, OverflowDropsTheOldestWholeFrames) {
    lorvek::core::Guarded<SampleQueue> q;
    (void)q.with([](SampleQueue& s) { s.max_samples = 10; });
    std::vector<float> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Fills the queue exactly to its bound, which must not drop anything yet.
    push_samples(q, first);
    std::vector<float> more{11, 12, 13};  // excess 3 removes 4
    // Samples are interleaved left and right, so an odd excess is rounded up to a whole frame.
    // Removing just 3 would swap the channels of everything after it. 13 - 4 leaves 9 samples,
    // starting at 5.
    push_samples(q, more);
    auto snap = q.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(std::vector<float>(snap->samples.begin(), snap->samples.end()),
              (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12, 13}));
    clear_samples(q);
    EXPECT_TRUE(q.snapshot()->samples.empty());
}

TEST(AudioReports, WarningsListOnceInARowAndAtMostTwenty) {
    NoticeSinks sinks;
    report_audio_info(sinks, "System audio: capturing X");
    report_audio_warning(sinks, "same");
    report_audio_warning(sinks, "same");
    // The list keeps the earliest warnings: "same" plus 0 to 18 makes twenty, and 19 to 24 are
    // left out of it. The ring takes them all: 1 info, 2 repeats and 25 warnings are 28.
    for (int i = 0; i < 25; ++i) report_audio_warning(sinks, "warning " + std::to_string(i));
    auto list = sinks.audio_notices->snapshot();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), kMaxAudioNotices);
    EXPECT_EQ(list->front(), "same");
    EXPECT_EQ(list->back(), "warning 18");
    auto ring = sinks.notices->snapshot();
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->size(), 28u);  // every report reaches the ring, repeats too
    EXPECT_EQ(ring->back(), "audio: warning 24");
}

TEST(AudioFeed, FfmpegReadsPacedSilentFloatPcmAndOthersAreTurnedAway) {
    lorvek::testing::TempDir dir;
    auto feed = open_audio_feed("win-loopback:default");
    ASSERT_TRUE(feed) << feed.error();
    const std::string port = std::to_string(feed->port);
    // Polls the kernel's socket table through ss. "dport" matches the client's end of a connection
    // to the feed and "sport" the feed's own end, so the caller can choose whose side to wait for.
    auto established = [&](const char* side) {
        const std::string list = "ss -Htn state established '( " + std::string(side) + " = :" + port + " )'";
        for (const auto bound = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < bound;) {
            if (!lorvek::testing::run_capture(list).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    // Another child of this process connects first, before the recorder has named its ffmpeg: it
    // gets nothing, and ffmpeg, connecting after it, is still served.
    const std::string other_got = dir.path() + "/other";
    // head blocks until it has 100 bytes or the feed closes, and wc then writes the count, so "0"
    // in the file means closed without a single byte.
    auto other = lorvek::core::Command("bash")
                     .args({"-c", "exec 3<>/dev/tcp/127.0.0.1/" + port + " && head -c 100 <&3 | wc -c > '" + other_got + "'"})
                     .std_in(lorvek::core::Stdio::null)
                     .spawn();
    ASSERT_TRUE(other) << other.error();
    // Without this wait, ffmpeg could connect first and the order under test would not be certain.
    ASSERT_TRUE(established("dport")) << "the other child never connected";

    const std::string out = dir.path() + "/feed.mkv";
    lorvek::core::Command ffmpeg("ffmpeg");
    // Stream copy leaves the PCM blocks as the feed sent them, so the packet count further down
    // measures the feed's own pacing.
    ffmpeg.args({"-hide_banner", "-nostdin", "-v", "error", "-f", "matroska", "-i", feed_url(*feed), "-t", "2", "-c",
                 "copy", "-f", "matroska", out})
        .std_out(lorvek::core::Stdio::null)
        .std_err(lorvek::core::Stdio::pipe);
    auto child = ffmpeg.spawn();
    ASSERT_TRUE(child) << child.error();
    // The process id exists only after the spawn, so a client can be connected before the feed
    // knows whom to serve.
    expect_encoder(feed->encoder, child->pid());
    auto other_status = other->wait_for(30s);
    ASSERT_TRUE(other_status);
    EXPECT_EQ(read_file(other_got), "0\n");
    // Once ffmpeg holds its connection, this process (no child of itself) is refused too.
    ASSERT_TRUE(established("sport")) << "ffmpeg never connected to the feed";
    // By now the other child has exited, so the connection seen above is ffmpeg's.
    EXPECT_FALSE(own_connection_gets_bytes(feed->port));
    // Bounds for a loaded machine only: the run itself takes 2 s.
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();

    auto probe = lorvek::core::Command("ffprobe")
                     .args({"-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
                            "stream=codec_name,sample_rate,channels,nb_read_packets", "-of", "default=nw=1", out})
                     .output(60s, {});
    ASSERT_TRUE(probe && !probe->timed_out);
    EXPECT_NE(probe->stdout_text.find("codec_name=pcm_f32le"), std::string::npos) << probe->stdout_text;
    EXPECT_NE(probe->stdout_text.find("sample_rate=48000"), std::string::npos);
    EXPECT_NE(probe->stdout_text.find("channels=2"), std::string::npos);
    auto at = probe->stdout_text.find("nb_read_packets=");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of "nb_read_packets="; stoi stops at the line end.
    const int packets = std::stoi(probe->stdout_text.substr(at + 16));
    // 2 s of 10 ms blocks are 200 packets, with 5 percent allowed either way.
    EXPECT_GE(packets, 190);  // 10 ms blocks for 2 s
    EXPECT_LE(packets, 210);
    auto samples = lorvek::testing::decode_mono_48k({"-i", out});
    // 2 s would be 96,000 mono samples; the bound allows an eighth of a second less.
    EXPECT_GT(samples.size(), 90'000u);
    EXPECT_EQ(lorvek::testing::peak_level(samples), 0.0);  // an empty queue sends silence

    auto t0 = std::chrono::steady_clock::now();
    // The feed is moved from here, so nothing may use it afterwards. The half-second bound catches
    // a stop that sits out a long wait.
    stop_audio_feed(std::move(*feed));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(AudioFeed, EveryConnectionStartsWithAFreshHeader) {
    lorvek::testing::TempDir dir;
    auto feed = open_audio_feed("win-input:default");
    ASSERT_TRUE(feed) << feed.error();
    const std::vector<std::uint8_t> header_bytes = write_feed_header(48000, 2);
    const std::string header(header_bytes.begin(), header_bytes.end());
    std::string firsts[2];
    // Both rounds use one feed, so the second shows that the header is sent per connection and not
    // once per feed.
    for (int i = 0; i < 2; ++i) {
        const std::string file = dir.path() + "/conn" + std::to_string(i);
        // bash's /dev/tcp makes a plain child of this process the client, named as the feed's encoder.
        auto run = lorvek::core::Command("bash")
                       .args({"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(feed->port) +
                                        " && head -c 4000 <&3 > '" + file + "'"})
                       .std_in(lorvek::core::Stdio::null);
        // As the recorder does before each start: the next client is the one about to be named.
        expect_encoder(feed->encoder, kEncoderPending);
        auto child = run.spawn();
        ASSERT_TRUE(child) << child.error();
        expect_encoder(feed->encoder, child->pid());
        auto status = child->wait_for(30s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(status->success()) << status->text();
        firsts[i] = read_file(file);
        // 4000 bytes reach past the 139-byte header and well into the first block.
        ASSERT_EQ(firsts[i].size(), 4000u);
        EXPECT_EQ(firsts[i].substr(0, header.size()), header) << i;
        // A cluster follows at once, its first block at relative time 0.
        EXPECT_EQ(static_cast<unsigned char>(firsts[i][header.size()]), 0x1F) << i;
        // Gives the feed time to notice that this client is gone before the next one connects.
        std::this_thread::sleep_for(50ms);
    }
    stop_audio_feed(std::move(*feed));
}

TEST(AudioFeed, AnEncoderThatConnectsLateGetsTheSoundQueuedSinceTheFirstPicture) {
    lorvek::testing::TempDir dir;
    auto feed = open_audio_feed("win-loopback:default");
    ASSERT_TRUE(feed) << feed.error();
    // The first picture was 3 s ago; the last second of sound is queued, the two before it were lost.
    const auto now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The origin is in microseconds of the steady clock, so the value must come from that same
    // clock.
    feed->origin->store(now_us - 3'000'000);
    // One second of interleaved stereo. Both channels carry the same wave, so the mono decode
    // below keeps its 0.5 peak.
    std::vector<float> tone(2 * 48000);
    for (std::size_t i = 0; i < tone.size() / 2; ++i)
        tone[2 * i] = tone[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    // Queued before ffmpeg is spawned, so the whole second is waiting when the encoder connects.
    push_samples(*feed->queue, tone);

    const std::string out = dir.path() + "/feed.mkv";
    auto child = lorvek::core::Command("ffmpeg")
                     .args({"-hide_banner", "-nostdin", "-v", "error", "-f", "matroska", "-i", feed_url(*feed), "-t", "6",
                            "-c", "copy", "-f", "matroska", out})
                     .std_out(lorvek::core::Stdio::null)
                     .std_err(lorvek::core::Stdio::null)
                     .spawn();
    ASSERT_TRUE(child) << child.error();
    expect_encoder(feed->encoder, child->pid());
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->success()) << status->text();
    stop_audio_feed(std::move(*feed));

    // The stream counts from the picture: silence for what was lost, then the whole queued second.
    const auto sound = lorvek::testing::decode_mono_48k({"-i", out});
    ASSERT_GT(sound.size(), 48000u * 4);
    // The first two seconds less 4800 samples, a 100 ms margin in case the tone begins slightly
    // early.
    const std::vector<float> lost(sound.begin(), sound.begin() + 48000 * 2 - 4800);
    EXPECT_EQ(lorvek::testing::peak_level(lost), 0.0);
    std::size_t loud = 0;  // 10 ms windows that carry the tone
    // A 440 Hz period is about 109 samples, so a 480-sample window holds four of them and reaches
    // the full 0.5 peak, well above the 0.25 threshold.
    for (std::size_t at = 0; at + 480 <= sound.size(); at += 480)
        if (lorvek::testing::peak_level(std::vector<float>(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                                           sound.begin() + static_cast<std::ptrdiff_t>(at + 480))) > 0.25)
            ++loud;
    // One second is 100 windows. Clearly fewer would mean that queued sound was thrown away; the 3
    // allows for windows the tone only partly fills.
    EXPECT_NEAR(static_cast<double>(loud), 100.0, 3.0);
}
