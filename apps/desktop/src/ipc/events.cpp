#include "ipc/events.hpp"

#include <memory>
#include <mutex>

namespace lorvek::ipc {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const EventSink> current_sink;

}  // namespace

void emit_event(std::string_view name, const core::json::Value& payload) {
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // Called outside the lock so a sink may emit or swap sinks itself.
    if (sink && *sink) (*sink)(name, payload);
}

EventSink set_event_sink(EventSink sink) {
    std::lock_guard lock(sink_mutex);
    EventSink previous = current_sink ? *current_sink : EventSink{};
    current_sink = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    return previous;
}

}  // namespace lorvek::ipc
