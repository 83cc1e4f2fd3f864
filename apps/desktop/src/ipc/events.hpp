// Events from the back end to the page: a kebab-case name and a JSON payload, sent to every
// window. The shell installs the sink; tests install their own. Safe from any thread (the sink
// itself must hop to the main thread when it needs to).
#pragma once

#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace lorvek::ipc {

using EventSink = std::function<void(std::string_view name, const core::json::Value& payload)>;

// Sends the event to every window; dropped when no sink is installed.
void emit_event(std::string_view name, const core::json::Value& payload);

// Installs a sink (an empty one removes it) and returns the previous one.
EventSink set_event_sink(EventSink sink);

// Installs a sink for one scope, restoring the previous one afterwards.
class ScopedEventSink {
public:
    explicit ScopedEventSink(EventSink sink) : previous_(set_event_sink(std::move(sink))) {}
    ~ScopedEventSink() { set_event_sink(std::move(previous_)); }
    ScopedEventSink(const ScopedEventSink&) = delete;
    ScopedEventSink& operator=(const ScopedEventSink&) = delete;

private:
    EventSink previous_;
};

}  // namespace lorvek::ipc
