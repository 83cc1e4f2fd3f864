// The back end's one entry point for command calls from the page.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "ipc/call.hpp"
#include "ipc/command.hpp"

namespace lorvek::ipc {

// Every command, one row each (commands/table.cpp).
std::span<const CommandRow> command_table();

// Call on the main thread. When `name` is a command (exact, case-sensitive match), handles the
// call and returns true: a main command runs and settles now; a task command runs on the runtime
// and settles later on the main thread (through the App's main executor). Otherwise returns false
// and leaves `respond` untouched; the bridge then rejects with not_found_text(name).
bool dispatch(app::App& app, std::string_view name, Payload args, Responder respond);

// The same over another table (tests build rows of their own with the same kinds).
bool dispatch(app::App& app, std::span<const CommandRow> table, std::string_view name, Payload args, Responder respond);

// "Command {} not found".
std::string not_found_text(std::string_view name);

}  // namespace lorvek::ipc
