// `lorvek_desktop --action NAME`: hands one hotkey action to the running program through its action
// socket and ends, without opening a window. Desktops that let no program grab keys (Wayland) bind
// the player's keys to this command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvek::startup {

inline constexpr std::string_view kActionUsage = "usage: lorvek_desktop --action NAME (for example lorvek.save-buffer)";

struct ActionOutcome {
    int status = 0;     // 0 done; 1 not done; 2 a wrong command line
    std::string error;  // what to print on standard error, empty when done
};

// The outcome when `args` (argv without the program's name) asks for an action, else none: the
// program starts as usual.
std::optional<ActionOutcome> run_action_command(std::span<const std::string_view> args);

}  // namespace lorvek::startup
