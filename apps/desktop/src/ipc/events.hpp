// Events from the back end to the page: a kebab-case name and a JSON payload, sent to every
// window. They go through the App's `Events` record, whose sink the start-up connects to the shell;
// tests connect their own. Safe from any thread (the sink itself must hop to the main thread when it
// needs to).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/json.hpp"
#include "ipc/app.hpp"

namespace lorvek::ipc {

using EventSink = std::function<void(std::string_view name, const core::json::Value& payload)>;

// The state record through which events leave the back end.
class Events {
public:
    Events() = default;
    explicit Events(EventSink sink) { (void)set_sink(std::move(sink)); }

    // Sends the event to every window; dropped while no sink is connected.
    void emit(std::string_view name, const core::json::Value& payload) const;

    // Connects a sink (an empty one disconnects) and returns the previous one.
    EventSink set_sink(EventSink sink);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const EventSink> sink_;
};

// Sends the event through the App's Events record; dropped when the App has none (a test of a
// command body that does not look at events).
void emit_event(const App& app, std::string_view name, const core::json::Value& payload);

// Connects a sink to `events` for one scope, putting the previous one back afterwards.
class ScopedEventSink {
public:
    ScopedEventSink(Events& events, EventSink sink) : events_(events), previous_(events.set_sink(std::move(sink))) {}
    ~ScopedEventSink() { (void)events_.set_sink(std::move(previous_)); }
    ScopedEventSink(const ScopedEventSink&) = delete;
    ScopedEventSink& operator=(const ScopedEventSink&) = delete;

private:
    Events& events_;
    EventSink previous_;
};

}  // namespace lorvek::ipc
