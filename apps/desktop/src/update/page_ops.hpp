// The page's updater operations (updater.check, updater.download with its progress events,
// updater.install), apart from the window: the shell hands each call in with what it needs of the
// program and of itself, and the answer goes back through the call's reply.
#pragma once

#include "app/context.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace lorvek::update {

// Settles one call from the page; exactly one of the two is called, from any thread.
struct PageReply {
    std::function<void(std::string compact_json)> resolve_json;
    std::function<void(std::string text)> reject;
};

// One call, with what it needs from the shell.
struct PageCall {
    std::string version;            // the running program's version
    app::UpdaterSettings settings;  // the build's manifest address and minisign key
    // Sends an event to the page (its name, its payload as JSON text); callable from any thread.
    std::function<void(const std::string& event, const std::string& payload_json)> send_event;
    // `bytes` random bytes as hex digits, for the staging file's name; callable from any thread.
    std::function<std::string(std::size_t bytes)> random_hex;
    PageReply reply;
};

// Runs updater.<name> with the page's arguments. The network work runs on a worker thread; handles are
// small numbers the page gets back from check. A name it does not know is refused.
void handle_page_operation(const std::string& name, const core::json::Value& args, const PageCall& call);

}  // namespace lorvek::update
