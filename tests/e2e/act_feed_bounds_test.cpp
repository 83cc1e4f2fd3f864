// ACT's feeds come from outside the program, and another account may stand in for them: a log
// with a 1 GiB line, a log swapped for a FIFO, and a websocket that sends pull events as fast as
// it can. Memory stays bounded, pull detection goes on, and the page keeps answering.
#include "support/processes.hpp"
#include "support/sessions.hpp"
#include "support/waits.hpp"
#include "support/webdriver.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace lt = lorvek::testing;
using lt::wait_for;
using nlohmann::json;
namespace fs = std::filesystem;
using lorvek::testing::kMiB;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = LORVEK_BIN_DIR "/lorvek_desktop";

void append(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
}

json invoke(lt::WebDriverSession& driver, const std::string& command, const json& args = json::object()) {
    return driver.run("return await window.__lorvek.invoke(arguments[0], arguments[1]);", json::array({command, args}));
}

// The page counts the segment events it hears, and keeps the last one's name.
constexpr const char* kCountSegments = R"(
    const s = window.__segments = { started: 0, ended: 0, last: null };
    await window.__lorvek.listen('session-segment-started', () => { s.started++; s.last = 'started'; });
    await window.__lorvek.listen('session-segment-ended', () => { s.ended++; s.last = 'ended'; });
    return true;)";

json segments(lt::WebDriverSession& driver) { return driver.run("return window.__segments;"); }

// How long one page call takes, in milliseconds, measured in the page.
double call_ms(lt::WebDriverSession& driver) {
    const json r = driver.run(R"(
        const t0 = performance.now();
        await window.__lorvek.invoke('get_act_status');
        return performance.now() - t0;)");
    return r.get<double>();
}

// The stand-in game (a copy of sleep under the game's executable name) runs, with ACT's source set.
struct Game {
    explicit Game(lt::WebDriverSession& driver, const std::string& home, const std::string& source) {
        const fs::path exe = fs::path(home) / "Game" / "ffxiv_dx11.exe";
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe);
        invoke(driver, "set_game_process_path", {{"path", exe.string()}});
        invoke(driver, "set_act_source", {{"source", source}});
        invoke(driver, "set_active_game", {{"game", "ffxiv"}});
        playing = std::make_unique<lt::BackgroundProcess>(std::vector<std::string>{exe.string(), "600"});
    }
    std::unique_ptr<lt::BackgroundProcess> playing;
};

// A websocket server standing in for ACT's plugin: once a client subscribes it sends LogLine
// messages that alternate a combat line and a zone change (each one a pull's start or end), as
// fast as the client takes them, until told to stop.
class FloodingActSocket {
public:
    FloodingActSocket() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingActSocket() {
        stop_ = true;
        // Wakes a blocked accept or write (closing alone would not, on Linux).
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (const int fd = live_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::uint64_t sent() const { return sent_.load(); }

private:
    void run() {
        namespace websocket = boost::beast::websocket;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        live_ = socket.native_handle();
        websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        struct Forget {  // gone before the socket closes
            std::atomic<int>& fd;
            ~Forget() { fd = -1; }
        } forget{live_};
        ws.accept(ec);
        if (ec) return;
        boost::beast::flat_buffer subscribe;
        ws.read(subscribe, ec);
        if (ec) return;
        ws.text(true);
        const std::string combat = R"({"type":"LogLine","rawLine":"21|2026-01-01T00:00:01|combat"})";
        const std::string zone = R"({"type":"LogLine","rawLine":"01|2026-01-01T00:00:02|3E9|Savage Raid|h"})";
        while (!stop_) {
            ws.write(boost::asio::buffer(sent_ % 2 ? zone : combat), ec);
            if (ec) return;
            ++sent_;
        }
        ws.close(websocket::close_code::normal, ec);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{-1};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace

// The program in its window, with its pid for the memory readings.
class ActFeedBounds : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(program, 0); }
    lt::DrivenWindow window{kProgram};
    lt::WebDriverSession& driver = *window.driver;
    const std::string home = window.home.path();
    const pid_t program = lt::program_pid(kProgram, home);
};

TEST_F(ActFeedBounds, AGiantLineAndAFifoInTheLogFolderNeitherHoldMemoryNorStopPulls) {
    const fs::path act = fs::path(home) / "act-logs";
    fs::create_directories(act);
    const fs::path log = act / "Network_1_2026.log";
    append(log, "01|2026-01-01T00:00:00|3E9|Savage Raid|h\n");
    invoke(driver, "set_act_log_dir", {{"path", act.string()}});
    ASSERT_EQ(driver.run(kCountSegments), true);
    Game game(driver, home, "file");

    // Attached: a combat line written after it starts a pull (the lines are written until one does,
    // since lines already there when the tail attaches only tell it the zone).
    ASSERT_TRUE(wait_for([&] {
        append(log, "21|2026-01-01T00:00:01|combat\n");
        return segments(driver)["started"] == 1;
    }, 90s, 1s)) << segments(driver).dump();
    const std::uint64_t before = lt::resident_bytes(program);

    // A line of 1 GiB (a sparse run with no line end), then a zone change: the long line is
    // skipped, the zone change still ends the pull, and memory does not follow the line.
    fs::resize_file(log, fs::file_size(log) + 1024 * kMiB);
    append(log, "\n01|2026-01-01T00:00:09|80|Town|h\n");
    std::uint64_t peak = 0;
    ASSERT_TRUE(wait_for([&] {
        peak = std::max(peak, lt::resident_bytes(program));
        return segments(driver)["ended"] == 1;
    }, 120s, 200ms)) << segments(driver).dump();
    EXPECT_LT(peak - std::min(peak, before), 256 * kMiB) << "resident before: " << before / kMiB << " MiB";
    EXPECT_LT(call_ms(driver), 5000);

    // The followed log is swapped for a FIFO, and ACT goes on in a new file: reading the old path
    // to its end must not wait on the FIFO, and the new file's pull is seen.
    fs::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    append(act / "Network_2_2026.log", "01|2026-01-01T00:00:10|3E9|Savage Raid|h\n21|2026-01-01T00:00:11|combat\n");
    ASSERT_TRUE(wait_for([&] { return segments(driver)["started"] == 2; }, 60s)) << segments(driver).dump();
    EXPECT_LT(call_ms(driver), 5000);
}

TEST_F(ActFeedBounds, AFloodFromTheWebsocketReachesThePageCoalesced) {
    FloodingActSocket act;
    invoke(driver, "set_act_ws_url", {{"url", "ws://127.0.0.1:" + std::to_string(act.port()) + "/ws"}});
    ASSERT_EQ(driver.run(kCountSegments), true);
    const std::uint64_t before = lt::resident_bytes(program);
    Game game(driver, home, "websocket");

    // The flood runs: at least 300,000 messages (150,000 pull starts and as many ends).
    ASSERT_TRUE(wait_for([&] { return act.sent() > 0; }, 90s)) << invoke(driver, "get_act_status").dump();
    const auto t0 = std::chrono::steady_clock::now();
    double slowest = 0;
    std::uint64_t peak = 0;
    ASSERT_TRUE(wait_for([&] {
        slowest = std::max(slowest, call_ms(driver));
        peak = std::max(peak, lt::resident_bytes(program));
        return act.sent() >= 300'000;
    }, 120s, 200ms)) << act.sent();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const json seen = segments(driver);

    // The page heard of pulls, at ten passes a second at most (each of at most 64 events, the rest
    // dropped), not of every one.
    EXPECT_GE(seen["started"].get<int>(), 1) << seen.dump();
    EXPECT_LE(seen["started"].get<double>() + seen["ended"].get<double>(), 64 * (10 * seconds + 5)) << seen.dump();
    EXPECT_LT(slowest, 5000) << "ms for one page call during the flood";
    EXPECT_LT(peak - std::min(peak, before), 256 * kMiB) << "resident before: " << before / kMiB << " MiB";
}
