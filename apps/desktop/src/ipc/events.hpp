// Events from the back end to the page: a kebab-case name and a JSON payload, sent to every
// window. They go through the App's `Events` record, made with the start-up's sink to the shell or a
// test's own. Safe from any thread (the sink itself must hop to the main thread when it needs to).
#pragma once

#include <functional>
#include <string_view>

#include "core/json.hpp"
#include "ipc/app.hpp"

namespace lorvek::ipc {

using EventSink = std::function<void(std::string_view name, const core::json::Value& payload)>;

// The state record through which events leave the back end. Its sink is given at creation (the
// start-up's sends to every window; a test's collects), never swapped afterwards.
class Events {
public:
    explicit Events(EventSink sink) : sink_(std::move(sink)) {}

    // Sends the event to every window; dropped when the sink is empty.
    void emit(std::string_view name, const core::json::Value& payload) const {
        if (sink_) sink_(name, payload);
    }

private:
    const EventSink sink_;
};

// Sends the event through the App's Events record.
void emit_event(const App& app, std::string_view name, const core::json::Value& payload);

}  // namespace lorvek::ipc
