#include "startup/action_command.hpp"

#include "commands/hotkeys/hotkeys.hpp"
#include "platform/action_socket.hpp"

#include <chrono>
#include <fmt/format.h>

namespace lorvek::startup {

namespace {
// The program answers within one turn of its loop; a loaded machine may take a while to get there.
constexpr std::chrono::milliseconds kAnswerWait{5000};
}  // namespace

std::optional<ActionOutcome> run_action_command(std::span<const std::string_view> args) {
    std::optional<std::string_view> name;
    bool asked = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--action") {
            asked = true;
            if (i + 1 < args.size()) name = args[i + 1];
            break;
        }
        if (args[i].starts_with("--action=")) {
            asked = true;
            name = args[i].substr(9);
            break;
        }
    }
    if (!asked) return std::nullopt;
    if (!name || name->empty()) return ActionOutcome{2, std::string(kActionUsage)};
    // An unknown name is refused here too, so the text is the same whether or not Lorvek runs.
    if (auto parsed = commands::hotkeys::parse_action_id(*name); !parsed)
        return ActionOutcome{2, fmt::format("{}\n{}", parsed.error(), kActionUsage)};
    auto path = platform::action_socket_path();
    if (!path) return ActionOutcome{1, "Lorvek cannot be reached: " + path.error()};
    auto sent = platform::send_action(*path, *name, kAnswerWait);
    if (!sent) return ActionOutcome{1, sent.error()};
    return ActionOutcome{0, {}};
}

}  // namespace lorvek::startup
