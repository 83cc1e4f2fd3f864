// Events from a source outside the program (a game's feed) reach the page at a bounded rate: one
// pass at most per `gap`, and what arrives sooner waits for the next pass. Only states are merged:
// of several waiting events of a state's name (a level, a status) only the newest goes on, so a
// flood of them costs the page a few events a second and the page still ends on the latest state.
// Every other event begins or ends something (a pull's start, its end) and goes on, in order; a
// pass carries at most `max_waiting` of them, and when more come the oldest are dropped and the
// log says how many. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "ipc/events.hpp"

namespace lorvek::ipc {

inline constexpr std::size_t kMaxWaitingEvents = 64;

class EventCoalescer : public std::enable_shared_from_this<EventCoalescer> {
public:
    // `states`: the names whose newest event stands for the ones before it.
    static std::shared_ptr<EventCoalescer> create(EventSink sink, std::chrono::milliseconds gap,
                                                  std::set<std::string, std::less<>> states,
                                                  std::size_t max_waiting = kMaxWaitingEvents);

    void push(std::string_view name, const core::json::Value& payload);

    // Events dropped so far because more than `max_waiting` waited for one pass.
    std::size_t dropped() const;

private:
    EventCoalescer(EventSink sink, std::chrono::milliseconds gap, std::set<std::string, std::less<>> states,
                   std::size_t max_waiting);
    void flush();

    EventSink sink_;
    std::chrono::milliseconds gap_;
    std::set<std::string, std::less<>> states_;
    std::size_t max_waiting_;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point next_pass_{};
    std::deque<std::pair<std::string, core::json::Value>> waiting_;  // in order of arrival (a state: its newest)
    std::size_t waiting_events_ = 0;                                 // of waiting_, those that are not states
    std::size_t dropped_ = 0;
    std::size_t dropped_unreported_ = 0;
    bool armed_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace lorvek::ipc
