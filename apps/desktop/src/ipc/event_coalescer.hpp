// Events from a source outside the program (a game's feed) reach the page at a bounded rate: one
// pass at most per `gap`. What arrives sooner waits for the next pass, and of several waiting
// events of one name only the newest goes on, so a flood costs the page a few events a second and
// the page still ends on the latest state. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "ipc/events.hpp"

namespace lorvek::ipc {

class EventCoalescer : public std::enable_shared_from_this<EventCoalescer> {
public:
    static std::shared_ptr<EventCoalescer> create(EventSink sink, std::chrono::milliseconds gap);

    void push(std::string_view name, const core::json::Value& payload);

private:
    EventCoalescer(EventSink sink, std::chrono::milliseconds gap);
    void flush();

    EventSink sink_;
    std::chrono::milliseconds gap_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_pass_{};
    std::vector<std::pair<std::string, core::json::Value>> waiting_;  // in the order of their newest arrival
    bool armed_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace lorvek::ipc
