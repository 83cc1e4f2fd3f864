// Shared pieces of the game-integration tests: a host that records events and diagnostics, with
// waits bounded in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/game/game_context.hpp"
#include "support/refused_port.hpp"
#include "support/waits.hpp"

namespace lorvek::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class GameRecorder {
public:
    commands::game::GameHost host(std::function<commands::game::GameSettings()> settings = {}) {
        commands::game::GameHost h;
        if (settings) h.settings = std::move(settings);
        // Every read is counted: the loops read the settings once a round, so a count that has moved
        // on says a round has run since.
        h.settings = [this, read = std::move(h.settings)] {
            commands::game::GameSettings s = read();
            settings_reads_.fetch_add(1);
            return s;
        };
        h.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload});
            cv_.notify_all();
        };
        h.diagnostic = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            cv_.notify_all();
        };
        return h;
    }

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits (bounded) until at least `n` events were recorded; returns what is there.
    std::vector<RecordedEvent> wait_events(std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound, [&] { return events_.size() >= n; });
        return events_;
    }
    // Waits until `done` holds for the events so far (or the bound passes) and returns them.
    template <typename Pred>
    std::vector<RecordedEvent> wait_until(Pred done, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound, [&] { return done(events_); });
        return events_;
    }
    std::vector<std::string> wait_lines(std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound, [&] { return lines_.size() >= n; });
        return lines_;
    }
    std::size_t settings_reads() const { return settings_reads_.load(); }
    // Waits (bounded) until the settings were read `more` times after this call; answers whether they were.
    bool wait_settings_reads(std::size_t more, std::chrono::milliseconds bound) {
        const std::size_t want = settings_reads_.load() + more;
        return wait_for([&] { return settings_reads_.load() >= want; }, bound, std::chrono::milliseconds(10));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> lines_;
    std::atomic<std::size_t> settings_reads_{0};
};

// A loopback port that was free a moment ago (bound to port 0, then released).
inline std::uint16_t free_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Runs one coroutine to its end on a private io_context, on the calling thread.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

// An io_context on its own thread for a background task, stopped and joined on destruction.
class BackgroundLoop {
public:
    BackgroundLoop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~BackgroundLoop() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A stand-in for OverlayPlugin: accepts websocket sessions on a free loopback port, records each
// session's first message, sends the scripted messages and then, unless told to hold, closes.
class FakeOverlayPlugin {
public:
    FakeOverlayPlugin() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeOverlayPlugin() {
        stop_ = true;
        // Wakes the blocking accept; closing alone does not.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        boost::system::error_code ec;
        acceptor_.close(ec);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

    // Messages to send once the client has subscribed; empty text is a pause of 300 ms, kDrop ends
    // the connection without a close message.
    static constexpr const char* kDrop = "<drop>";
    void script(std::vector<std::string> messages, bool hold_open) {
        std::lock_guard lock(mutex_);
        script_ = std::move(messages);
        hold_ = hold_open;
    }
    std::vector<std::string> subscriptions() {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }
    int sessions() const { return sessions_; }

private:
    void serve() {
        while (!stop_) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            ++sessions_;
            try {
                boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
                ws.accept();
                boost::beast::flat_buffer buffer;
                ws.read(buffer);
                std::vector<std::string> script;
                bool hold;
                {
                    std::lock_guard lock(mutex_);
                    subscriptions_.push_back(boost::beast::buffers_to_string(buffer.data()) + (ws.got_text() ? "" : "<binary>"));
                    script = script_;
                    hold = hold_;
                }
                bool dropped = false;
                for (const std::string& m : script) {
                    if (m.empty()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        continue;
                    }
                    if (m == kDrop) {
                        // The connection ends without a close message.
                        ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
                        ws.next_layer().close(ec);
                        dropped = true;
                        break;
                    }
                    ws.text(true);
                    ws.write(boost::asio::buffer(m));
                }
                if (dropped) {
                } else if (hold) {
                    // Wait for the client to go away.
                    boost::beast::flat_buffer sink;
                    ws.read(sink, ec);
                } else {
                    ws.close(boost::beast::websocket::close_code::normal);
                    boost::beast::flat_buffer sink;
                    ws.read(sink, ec);
                }
            } catch (const std::exception&) {
            }
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sessions_{0};
    std::mutex mutex_;
    std::vector<std::string> script_;
    bool hold_ = false;
    std::vector<std::string> subscriptions_;
};

// A stand-in game: a copy of /bin/sleep under the game's file name (or /bin/sleep itself started
// with a chosen argv[0], as Wine shows a Windows program), stopped and reaped by its pid.
class StandInProcess {
public:
    // Copies /bin/sleep to `dir`/`name` and runs it.
    StandInProcess(const std::filesystem::path& dir, const std::string& name) : path_(dir / name) {
        std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::overwrite_existing);
        start(path_.string(), path_.string());
    }
    // Runs /bin/sleep with argv[0] set to `argv0`, and `extra_env` ("NAME=value") added.
    struct Argv0 {
        std::string value;
    };
    explicit StandInProcess(Argv0 argv0, std::vector<std::string> extra_env = {})
        : path_("/bin/sleep"), env_(std::move(extra_env)) {
        start("/bin/sleep", argv0.value);
    }
    ~StandInProcess() { stop(); }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& path() const { return path_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    void start(const std::string& program, const std::string& argv0) {
        std::string a0 = argv0, a1 = "60";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        std::vector<char*> envp;
        for (std::string& e : env_) envp.push_back(e.data());
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
        // The exe link and the new argument list appear once the program is running (the kernel sets
        // the link before it lays out the arguments); wait for both, bounded.
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             pid_ > 0 && std::chrono::steady_clock::now() < bound;) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
            std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
            std::string first;
            std::getline(cmdline, first, '\0');
            if (!ec && target.filename() == std::filesystem::path(program).filename() && first == argv0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::filesystem::path path_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

}  // namespace lorvek::testing
