#include "ipc/events.hpp"

namespace lorvek::ipc {

void Events::emit(std::string_view name, const core::json::Value& payload) const {
    std::shared_ptr<const EventSink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    // Called outside the lock so a sink may emit or swap sinks itself.
    if (sink && *sink) (*sink)(name, payload);
}

EventSink Events::set_sink(EventSink sink) {
    std::lock_guard lock(mutex_);
    EventSink previous = sink_ ? *sink_ : EventSink{};
    sink_ = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
    return previous;
}

void emit_event(const App& app, std::string_view name, const core::json::Value& payload) {
    if (const auto* events = app.try_state<Events>()) events->emit(name, payload);
}

}  // namespace lorvek::ipc
