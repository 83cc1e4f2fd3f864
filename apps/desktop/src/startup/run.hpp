// The whole life of lorvek_desktop: assemble the application on the shell and hand the main thread to
// its event loop. Never returns: the process ends when the loop ends.
#pragma once

#include "app/shell_host.hpp"
#include "ipc/command.hpp"

#include <cstddef>
#include <functional>
#include <span>

namespace lorvek::startup {

// `commands` is the command table the page reaches (the program passes command_table()).
[[noreturn]] void run(app::ShellHost& host, std::span<const ipc::CommandRow> commands);

}  // namespace lorvek::startup
