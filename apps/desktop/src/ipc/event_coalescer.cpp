/*
 * Hands an event straight to the sink when none waits and the gap since the last pass is over;
 * otherwise queues it for a timer that passes the whole queue on. push() and flush() share the
 * queue, its counters and the next pass time under one mutex, and both let it go before calling
 * the sink, so a slow sink does not block other pushes. Objects must come from create(), because
 * push() calls shared_from_this().
 */
#include "ipc/event_coalescer.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace lorvek::ipc {

std::shared_ptr<EventCoalescer> EventCoalescer::create(EventSink sink, std::chrono::milliseconds gap,
                                                       std::set<std::string, std::less<>> states,
                                                       std::size_t max_waiting) {
    return std::shared_ptr<EventCoalescer>(new EventCoalescer(std::move(sink), gap, std::move(states), max_waiting));
}

EventCoalescer::EventCoalescer(EventSink sink, std::chrono::milliseconds gap, std::set<std::string, std::less<>> states,
                               std::size_t max_waiting)
    : sink_(std::move(sink)),
      gap_(gap),
      states_(std::move(states)),
      max_waiting_(std::max<std::size_t>(max_waiting, 1)),
      timer_(core::runtime::task_executor()) {}

void EventCoalescer::push(std::string_view name, const core::json::Value& payload) {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // With a gap of 100 ms, a push at 0 goes out at once, one at 30 waits for the timer at
        // 100, and that flush moves the next pass to 200.
        if (!waiting_.empty() || now < next_pass_) {
            if (states_.contains(name)) {
                // A newer value replaces the waiting one and goes to the back of the queue, so a
                // state waits at most once and needs no place under the limit.
                auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == name; });
                if (same != waiting_.end()) waiting_.erase(same);
            } else if (waiting_events_ == max_waiting_) {
                // The oldest event that is not a state makes room.
                auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                           [&](const auto& w) { return !states_.contains(w.first); });
                // The search cannot come up empty: the limit is at least 1, and waiting_events_
                // equals it here, so an event that is not a state is queued.
                waiting_.erase(oldest);
                --waiting_events_;
                ++dropped_;
                ++dropped_unreported_;
            }
            if (!states_.contains(name)) ++waiting_events_;
            waiting_.emplace_back(std::string(name), payload);
            // One timer serves the whole batch; its handler holds a shared pointer, keeping the
            // object alive until flush() has run.
            if (!armed_) {
                armed_ = true;
                timer_.expires_at(next_pass_);
                timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->flush(); });
            }
            return;
        }
        next_pass_ = now + gap_;
    }
    sink_(name, payload);
}

std::size_t EventCoalescer::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void EventCoalescer::flush() {
    std::deque<std::pair<std::string, core::json::Value>> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        // Disarming and emptying the queue under the same lock means the next push that has to
        // wait arms a new timer.
        armed_ = false;
        batch.swap(waiting_);
        waiting_events_ = 0;
        // Resets only the count for the log, so each warning covers the drops since the previous
        // flush; dropped_ keeps the running total.
        dropped = std::exchange(dropped_unreported_, 0);
        next_pass_ = std::chrono::steady_clock::now() + gap_;
    }
    if (dropped > 0)
        core::log::target("lorvek_lib::ipc")
            ->warn("{} events from outside came faster than the page takes them and were dropped (at most {} wait "
                   "for one pass)",
                   dropped, max_waiting_);
    for (const auto& [name, payload] : batch) sink_(name, payload);
}

}  // namespace lorvek::ipc
