// Shared pieces of the game-integration tests: a host that records events and diagnostics, with
// waits bounded in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/game_context.hpp"

namespace lorvek::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class GameRecorder {
public:
    game::GameHost host(std::function<game::GameSettings()> settings = {}) {
        game::GameHost h;
        if (settings) h.settings = std::move(settings);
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
    std::vector<std::string> wait_lines(std::size_t n, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound, [&] { return lines_.size() >= n; });
        return lines_;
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
};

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

}  // namespace lorvek::testing
