// The game-state listener: request reading and the round machine as tables, then real HTTP posts
// over loopback (the default port 37019, and a chosen free port beside it).
#include "commands/game/adapters/cs2.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/game/game_context.hpp"
#include "game_test_support.hpp"
#include "support/sessions.hpp"

using namespace lorvek::commands::game;
using namespace lorvek::commands::game::adapters;
using lorvek::testing::GameRecorder;
using Status = GsiRequestReader::Status;

namespace {

Status read_all(GsiRequestReader& r, const std::vector<std::string>& chunks, bool eof) {
    Status s = Status::NeedMore;
    for (const auto& c : chunks) s = r.feed(c);
    if (eof) s = r.finish();
    return s;
}

std::string post(std::string_view body, std::string_view extra_headers = "") {
    return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n") + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One chunk per byte, as a client writing a byte at a time would be read.
std::vector<std::string> bytes_of(std::string_view text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

}  // namespace

TEST(GsiRequest, ReadingTable) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool eof;
        Status status;
        std::string body;
    } cases[] = {
        {"whole request", {post(R"({"a":1})")}, false, Status::Complete, R"({"a":1})"},
        {"split in the header end and the body", {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r", "\nab", "cdEXTRA"},
         false, Status::Complete, "abcd"},
        {"no content length", {"POST / HTTP/1.1\r\n\r\n{\"a\":1}"}, false, Status::Complete, ""},
        {"header names in any case", {"POST / HTTP/1.1\r\ncontent-LENGTH: 12\r\n\r\n123456789012"}, false,
         Status::Complete, "123456789012"},
        {"length not a number", {"POST / HTTP/1.1\r\nContent-Length: twelve\r\n\r\nabc"}, false,
         Status::Failed, ""},
        {"negative length", {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc"}, false, Status::Failed, ""},
        {"two lengths that differ", {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
         false, Status::Failed, ""},
        {"not an HTTP request line", {"HELLO\r\n\r\n"}, false, Status::Failed, ""},
        {"short body ended by the client", {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}, true,
         Status::Complete, "abc"},
        {"end before the header end", {"POST / HTTP/1.1\r\nContent-Length: 10\r\n"}, true, Status::Failed, ""},
        {"header block not UTF-8", {"POST / HTTP/1.1\r\nX: \xff\r\n\r\n"}, false, Status::Failed, ""},
        {"header value in UTF-8", {post("{}", "X-Name: \u00e9\r\n")}, false, Status::Complete, "{}"},
        {"not UTF-8 in a header fed a byte at a time", bytes_of(post("{}", "X: a\xff\r\n")), false, Status::Failed,
         ""},
        {"fed a byte at a time", bytes_of(post(R"({"a":1})", "X-Name: \u00e9\r\n")), false, Status::Complete,
         R"({"a":1})"},
        {"cross-origin request", {post("{}", "Origin: http://evil.example\r\n")}, false, Status::Failed, ""},
        {"cross-origin request, name in lower case", {post("{}", "origin: null\r\n")}, false, Status::Failed, ""},
        {"body at the cap", {"POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'x')},
         false, Status::Complete, std::string(1048576, 'x')},
        {"body above the cap", {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"}, false, Status::Failed, ""},
        {"length overflowing 64 bits",
         {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nab"}, false, Status::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GsiRequestReader r;
        EXPECT_EQ(read_all(r, c.chunks, c.eof), c.status);
        if (c.status == Status::Complete) {
            EXPECT_EQ(r.body(), c.body);
        }
    }
}

// Requests that never end in every part the parser waits on: each is refused once the request as a
// whole passes its bound, however the bytes are framed.
TEST(GsiRequest, EveryEndlessPartIsCapped) {
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string start;
        char filler;
        std::size_t most;  // bytes fed at most before the refusal
    } cases[] = {
        {"header line", "POST / HTTP/1.1\r\nX-Fill: ", 'a', kGsiHeaderLimit + 4096},
        {"chunk-size line", chunked + "1", '0', kGsiRequestLimit + 4096},
        {"chunk extension", chunked + "1;x=", 'a', kGsiRequestLimit + 4096},
        {"trailer", chunked + "0\r\nX-Trailer: ", 'a', kGsiRequestLimit + 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GsiRequestReader r;
        const std::string filler(4096, c.filler);
        Status s = r.feed(c.start);
        std::size_t fed = 0;
        while (s == Status::NeedMore && fed < 4 * kGsiRequestLimit) {
            s = r.feed(filler);
            fed += filler.size();
        }
        EXPECT_EQ(s, Status::Failed);
        EXPECT_LE(fed, c.most);
    }
}

TEST(GsiRound, Table) {
    using J = nlohmann::json;
    struct Step {
        J body;
        std::string expect;  // "", "start", "end"
    };
    GsiRound round;
    std::vector<Step> steps = {
        {J::parse(R"({"round":{"phase":"over"}})"), ""},  // first body "over": nothing
        {J::parse(R"({"map":{"name":"de_inferno","round":4},"player":{"team":"CT"},"round":{"phase":"live"}})"), "start"},
        {J::parse(R"({"round":{"phase":"live"}})"), ""},
        {J::parse(R"({"round":{"phase":"over","win_team":"ct"}})"), "end"},
        {J::parse(R"({"round":{"phase":"freezetime"}})"), ""},
        {J::parse(R"({"map":{"name":"de_nuke","round":2.5},"round":{"phase":"live"}})"), "start"},
        {J::parse(R"({"round":{"phase":"freezetime","win_team":"T"}})"), "end"},
        {J::parse(R"({"map":{"round":2147483647},"round":{"phase":"live"}})"), "start"},
        {J::parse(R"({"map":"notanobject","round":{"phase":"over","win_team":5}})"), "end"},
    };
    std::vector<SegmentEvent> events;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto ev = gsi_round_step(round, steps[i].body);
        std::string got = !ev ? "" : std::holds_alternative<SegmentStarted>(*ev) ? "start" : "end";
        EXPECT_EQ(got, steps[i].expect) << "step " << i;
        if (ev) events.push_back(*ev);
    }
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(std::get<SegmentStarted>(events[0]), (SegmentStarted{std::nullopt, "de_inferno"}));
    EXPECT_EQ(std::get<SegmentEnded>(events[1]), (SegmentEnded{std::nullopt, "de_inferno", "win", 5}));
    EXPECT_EQ(std::get<SegmentEnded>(events[3]), (SegmentEnded{std::nullopt, "de_nuke", "loss", std::nullopt}));
    EXPECT_EQ(std::get<SegmentEnded>(events[5]).index, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(std::get<SegmentEnded>(events[5]).outcome, std::nullopt);

    GsiRound fresh;  // no team seen yet: no outcome
    gsi_round_step(fresh, J::parse(R"({"round":{"phase":"live"}})"));
    auto end = gsi_round_step(fresh, J::parse(R"({"round":{"phase":"over","win_team":"CT"}})"));
    EXPECT_EQ(std::get<SegmentEnded>(*end), (SegmentEnded{}));
}

namespace {

// A socket bound to the loopback port (address reuse on, as the listener does), or -1.
int bind_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

bool port_is_free(std::uint16_t port) {
    int fd = bind_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Connects, waiting (bounded) for a listener that a background loop is still starting.
int connect_to(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < bound;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Well past any request bound used here: a reply that comes at the bound is counted from
        // when the listener took the connection, which on a loaded machine is later than the connect.
        timeval tv{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Sends `request` (optionally in slow pieces) and returns the whole reply.
std::string http_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds gap = {}) {
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    if (gap.count() == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } else {
        for (char c : request) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(gap);
        }
    }
    std::string reply;
    char buf[256];
    for (int i = 0; i < 100; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

const std::string kOk(kGsiReplyOk);
const std::string kBad(kGsiReplyBad);

struct Listener {
    GameRecorder recorder;
    GameContext ctx{recorder.host()};
    lorvek::testing::BackgroundLoop loop;
    std::future<bool> slice;

    // The timings are set before the listener starts: it takes its copy when it starts.
    explicit Listener(std::uint16_t port, std::chrono::milliseconds length = std::chrono::milliseconds(5000),
                      std::optional<std::chrono::milliseconds> request_bound = std::nullopt) {
        ctx.gsi_address = "127.0.0.1:" + std::to_string(port);
        ctx.timings.gsi_slice = length;
        if (request_bound) ctx.timings.gsi_request_bound = *request_bound;
        start();
    }
    void start() {
        slice = boost::asio::co_spawn(loop.io(), run_cs2_gsi(ctx, IngestSource::Gsi), boost::asio::use_future);
    }
};

}  // namespace

// The whole-program tests' programs listen on 37019 too; ctest never runs them beside this test (their
// shared RESOURCE_LOCK lorvek_gsi_port), so a taken port means something outside the suite holds it.
TEST(GsiListener, RealPostsOnTheDefaultPort) {
    if (!port_is_free(37019)) FAIL() << "port 37019 is taken on this machine";
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    ASSERT_EQ(ctx.gsi_address, "127.0.0.1:37019");
    lorvek::testing::BackgroundLoop loop;
    auto slice = boost::asio::co_spawn(loop.io(), run_cs2_gsi(ctx, IngestSource::Gsi), boost::asio::use_future);
    // A program that took the port between the look above and the bind would get the posts instead.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ctx.runtime.snapshot().active_source && recorder.lines().empty() && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!recorder.lines().empty()) FAIL() << "port 37019 was taken on this machine: " << recorder.lines()[0];
    ASSERT_EQ(ctx.runtime.snapshot().active_source, IngestSource::Gsi) << "the listener never bound";
    EXPECT_EQ(http_exchange(37019, post(R"({"map":{"name":"de_dust2","round":0},"player":{"team":"T"},"round":{"phase":"live"}})")), kOk);
    EXPECT_EQ(http_exchange(37019, post(R"({"round":{"phase":"over","win_team":"T"}})")), kOk);
    auto events = recorder.wait_events(2, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "session-segment-started");
    EXPECT_EQ(events[0].payload["zone_name"], "de_dust2");
    EXPECT_EQ(events[1].name, "session-segment-ended");
    EXPECT_EQ(events[1].payload["outcome"], "win");
    EXPECT_EQ(events[1].payload["index"], 1);
    auto state = ctx.runtime.snapshot();
    EXPECT_EQ(state.active_source, IngestSource::Gsi);
    EXPECT_TRUE(state.last_received);
    ASSERT_EQ(slice.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(slice.get());
}

TEST(GsiListener, BadRequestsGet400AndChangeNothing) {
    std::uint16_t port = lorvek::testing::free_loopback_port();
    Listener l(port, std::chrono::milliseconds(5000), std::chrono::milliseconds(300));
    const std::string live = R"({"map":{"name":"x"},"round":{"phase":"live"}})";
    EXPECT_EQ(http_exchange(port, post(live, "Origin: http://127.0.0.1\r\n")), kBad);
    EXPECT_EQ(http_exchange(port, "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n{}"), kBad);
    EXPECT_EQ(http_exchange(port, "POST / HTTP/1.1\r\nX: \xfe\r\n\r\n"), kBad);
    // Slower than the bound: one byte every 50 ms.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_exchange(port, post(live), std::chrono::milliseconds(50)), kBad);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    // Not JSON: 200 but no receive mark; JSON without a phase: mark, no event. A body is taken
    // before its reply goes out, so once a reply is in, its body has been handled.
    const std::string refused = post("{}", "Origin: null\r\n");
    EXPECT_EQ(http_exchange(port, post("not json")), kOk);
    EXPECT_EQ(http_exchange(port, refused), kBad);
    EXPECT_FALSE(l.ctx.runtime.snapshot().last_received);
    EXPECT_EQ(http_exchange(port, post(R"({"provider":{}})")), kOk);
    EXPECT_EQ(http_exchange(port, refused), kBad);
    EXPECT_TRUE(l.ctx.runtime.snapshot().last_received);
    EXPECT_TRUE(l.recorder.events().empty());
    {
        std::lock_guard lock(l.ctx.gsi.mutex);
        EXPECT_FALSE(l.ctx.gsi.round.in_round);
        EXPECT_FALSE(l.ctx.gsi.round.map_name);
    }
    // The listener still serves a good post after all that.
    EXPECT_EQ(http_exchange(port, post(live)), kOk);
    EXPECT_EQ(l.recorder.wait_events(1, std::chrono::milliseconds(30000)).size(), 1u);
}

TEST(GsiListener, RoundStateAndTheListeningSocketOutliveTheSlice) {
    std::uint16_t port = lorvek::testing::free_loopback_port();
    auto l = std::make_unique<Listener>(port, std::chrono::milliseconds(600));
    EXPECT_EQ(http_exchange(port, post(R"({"player":{"team":"CT"},"round":{"phase":"live"}})")), kOk);
    ASSERT_EQ(l->slice.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(l->slice.get());
    // Between slices the socket still listens: a connect made now is not refused, and the post
    // sent on it is served by the next slice.
    int early = connect_to(port);
    ASSERT_GE(early, 0);
    EXPECT_FALSE(port_is_free(port));
    const std::string over = post(R"({"round":{"phase":"over","win_team":"T"}})");
    ASSERT_EQ(::send(early, over.data(), over.size(), MSG_NOSIGNAL), static_cast<ssize_t>(over.size()));
    l->start();
    std::string reply;
    char buf[256];
    for (int i = 0; i < 100; ++i) {
        ssize_t n = ::recv(early, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(early);
    EXPECT_EQ(reply, kOk);
    auto events = l->recorder.wait_events(2, std::chrono::milliseconds(30000));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["outcome"], "loss");
    ASSERT_EQ(l->slice.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    l->slice.get();
}

TEST(GsiListener, TakenPortReportsAndPauses) {
    // Bound on a port of its own choosing, so nothing else can take the port first.
    int blocker = bind_loopback(0);
    ASSERT_GE(blocker, 0);
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    const std::uint16_t port = ntohs(bound.sin_port);
    ::listen(blocker, 4);
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    ctx.gsi_address = "127.0.0.1:" + std::to_string(port);
    ctx.timings.gsi_bind_retry = std::chrono::milliseconds(200);
    EXPECT_TRUE(lorvek::testing::run_task(run_cs2_gsi(ctx, IngestSource::Gsi)));
    auto lines = recorder.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ingest/cs2] cannot bind GSI listener on 127.0.0.1:" +
                                     std::to_string(port) + ": "))
        << lines[0];
    ::close(blocker);
}

// Many idle connections and slow ones from some local process: the real post is still answered
// at once, because connections are served side by side and the oldest give way at the cap. The
// request bound is long, so a post that waited behind any of them would take at least that long.
TEST(GsiListener, IdleAndSlowConnectionsDoNotHoldOffARealPost) {
    std::uint16_t port = lorvek::testing::free_loopback_port();
    const auto request_bound = std::chrono::milliseconds(20000);
    Listener l(port, std::chrono::milliseconds(60000), request_bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> idle, slow;
    idle.push_back(connect_to(port));  // waits, bounded, for the listener to be up
    ASSERT_GE(idle.back(), 0);
    auto open_one = [&]() -> int {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    for (int i = 1; i < 2000; ++i) {
        int fd = open_one();
        ASSERT_GE(fd, 0) << "connect " << i << " refused";
        idle.push_back(fd);
    }
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 40; ++i) {
        int fd = open_one();
        ASSERT_GE(fd, 0) << "slow connect " << i << " refused";
        ::send(fd, head.data(), 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    // The slow ones keep trickling bytes while the real post is made.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (std::size_t k = 1; k < head.size() && !stop; ++k) {
            for (int fd : slow) ::send(fd, head.data() + k, 1, MSG_NOSIGNAL);
            for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = http_exchange(port, post(R"({"map":{"name":"de_nuke"},"round":{"phase":"live"}})"));
    const auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    trickle.join();
    EXPECT_EQ(reply, kOk);
    EXPECT_LT(took, request_bound / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_EQ(l.recorder.wait_events(1, std::chrono::milliseconds(30000)).size(), 1u);
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
}

TEST(GsiListener, ConnectionWaitingAtTheDeadlineIsStillServed) {
    std::uint16_t port = lorvek::testing::free_loopback_port();
    // The request bound outlasts the slice, so the silent client is still held at the deadline.
    Listener l(port, std::chrono::milliseconds(2000), std::chrono::milliseconds(3000));
    // A silent client holds the listener past the deadline; the post queued behind it is served.
    auto silent = std::async(std::launch::async, [&] { return http_exchange(port, ""); });
    const std::string established = "ss -Htn state established '( dport = :" + std::to_string(port) + " )'";
    bool connected = false;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !connected && std::chrono::steady_clock::now() < bound;) {
        connected = !lorvek::testing::run_capture(established).empty();
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(connected) << "the silent client never connected";
    auto queued = std::async(std::launch::async, [&] {
        return http_exchange(port, post(R"({"round":{"phase":"live"}})"));
    });
    EXPECT_EQ(silent.get(), kBad);
    EXPECT_EQ(queued.get(), kOk);
    ASSERT_EQ(l.slice.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(l.slice.get());
    EXPECT_EQ(l.recorder.events().size(), 1u);
}

TEST(GsiListener, WrongSourceIsUnavailable) {
    GameRecorder recorder;
    GameContext ctx(recorder.host());
    EXPECT_TRUE(lorvek::testing::run_task(run_cs2_gsi(ctx, IngestSource::File)));
}
