// The command table: one row per command, in groups. To add a command, write its body in
// commands/<group>.cpp and add its row here under its group; nothing else changes.
//   main_command(name, body, arg<kind>("key")...)  runs on the main thread, answers at once
//   task_command(name, body, arg<kind>("key")...)  runs as a task on the async runtime
#include "ipc/dispatcher.hpp"

#include <vector>

#include "commands/system.hpp"

namespace lorvek::ipc {

std::span<const CommandRow> command_table() {
    using namespace kind;
    using namespace lorvek::commands;
    static const std::vector<CommandRow> rows = {
        // settings

        // tokens

        // clock and install kind
        main_command("clock_sample", &clock_sample),
        main_command("install_kind", &install_kind),

        // recording control

        // media: capture sources, encoder, region

        // recordings library and streams

        // game integration

        // hotkeys and action queue

        // overlay

    };
    return rows;
}

}  // namespace lorvek::ipc
