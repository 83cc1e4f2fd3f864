// The command table: every command the page can call, one row each, and calls against it.
#pragma once

#include <span>
#include <string_view>

#include "ipc/app.hpp"
#include "ipc/call.hpp"
#include "ipc/command.hpp"

namespace lorvek::startup {

// Every command, one row each, in groups.
std::span<const ipc::CommandRow> command_table();

// ipc::dispatch over the program's own table, found by name through an index.
bool dispatch(ipc::App& app, std::string_view name, ipc::Payload args, ipc::Responder respond);

}  // namespace lorvek::startup
