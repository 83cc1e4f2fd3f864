// The back end's one entry point for command calls from the page.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ipc/app.hpp"
#include "ipc/call.hpp"
#include "ipc/command.hpp"

namespace lorvek::ipc {

// Call on the main thread. When `name` is a row of `table` (exact, case-sensitive match), handles the
// call and returns true: a main command runs and settles now; a task command runs on the runtime
// and settles later on the main thread (through the App's main executor). Otherwise returns false
// and leaves `respond` untouched; the bridge then rejects with not_found_text(name).
bool dispatch(App& app, std::span<const CommandRow> table, std::string_view name, Payload args, Responder respond);

// Runs one row as dispatch() does once it found it.
void run_row(App& app, const CommandRow& row, Payload args, Responder respond);

// What a table holds, for the page's wrappers and the test harness: per row its name, where it runs
// ("main" or "task") and its arguments' keys and kinds in the order they are read:
// {"commands": [{"name": ..., "runs": ..., "args": [{"key": ..., "kind": ...}]}]}.
core::json::Value describe_table(std::span<const CommandRow> table);

// "Command {} not found".
std::string not_found_text(std::string_view name);

}  // namespace lorvek::ipc
