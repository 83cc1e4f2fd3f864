// The command table: one row per command, in groups. To add a command, write its body in
// commands/<group>.cpp and add its row here under its group; nothing else changes.
//   main_command(name, body, arg<kind>("key")...)  runs on the main thread, answers at once
//   task_command(name, body, arg<kind>("key")...)  runs as a task on the async runtime
#include "ipc/dispatcher.hpp"

#include <vector>

#include "commands/hotkey_queue.hpp"
#include "commands/hotkeys.hpp"
#include "commands/overlay.hpp"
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
        main_command("get_hotkey_status", &get_hotkey_status),
        main_command("queue_hotkey_action", &queue_hotkey_action,
                     arg<Record<&hotkey_queue::pending_action_from_json>>("entry")),
        main_command("drain_hotkey_actions", &drain_hotkey_actions),
        main_command("ack_hotkey_action", &ack_hotkey_action, arg<Text>("clientRef")),

        // overlay
        main_command("overlay_render", &overlay_render, arg<JsonValue>("frame")),
        main_command("overlay_stop", &overlay_stop),

    };
    return rows;
}

}  // namespace lorvek::ipc
