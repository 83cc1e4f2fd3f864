#include "ipc/event_coalescer.hpp"

#include <algorithm>

#include "core/runtime.hpp"

namespace lorvek::ipc {

std::shared_ptr<EventCoalescer> EventCoalescer::create(EventSink sink, std::chrono::milliseconds gap) {
    return std::shared_ptr<EventCoalescer>(new EventCoalescer(std::move(sink), gap));
}

EventCoalescer::EventCoalescer(EventSink sink, std::chrono::milliseconds gap)
    : sink_(std::move(sink)), gap_(gap), timer_(core::runtime::task_executor()) {}

void EventCoalescer::push(std::string_view name, const core::json::Value& payload) {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!waiting_.empty() || now < next_pass_) {
            auto same = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == name; });
            if (same != waiting_.end()) waiting_.erase(same);
            waiting_.emplace_back(std::string(name), payload);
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

void EventCoalescer::flush() {
    std::vector<std::pair<std::string, core::json::Value>> batch;
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        batch.swap(waiting_);
        next_pass_ = std::chrono::steady_clock::now() + gap_;
    }
    for (const auto& [name, payload] : batch) sink_(name, payload);
}

}  // namespace lorvek::ipc
