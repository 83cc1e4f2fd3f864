// Calling a command through the real dispatcher from a test thread and waiting for its answer, as
// the bridge would: main commands settle at once, task commands later from the runtime.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ipc/app.hpp"
#include "startup/table.hpp"
#include "ipc/dispatcher.hpp"

namespace lorvek::testing {

inline ipc::Reply call_command(ipc::App& app, const std::string& name, core::json::Value args = core::json::Value::object(),
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = done->get_future();
    if (!lorvek::startup::dispatch(app, name, ipc::Payload(std::move(args)), [done](ipc::Reply r) { done->set_value(std::move(r)); }))
        return ipc::Reply::error(ipc::not_found_text(name));
    if (answer.wait_for(limit) != std::future_status::ready) return ipc::Reply::error("no answer from " + name);
    return answer.get();
}

}  // namespace lorvek::testing
