#include "startup/state.hpp"

#include "app/settings.hpp"
#include "app/token_store.hpp"
#include "commands/game/game.hpp"
#include "commands/hotkeys/hotkey_queue.hpp"
#include "commands/hotkeys/hotkeys.hpp"
#include "commands/overlay/overlay.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/record/state.hpp"

#include <memory>

namespace lorvek::startup {

void create_state_records(ipc::App& app) {
    // 1. TokenStore, loaded from tokens.json.
    app.manage(app::load_token_store());
    // 2. RecorderState, every slot empty (recording control).
    app.manage(std::make_shared<commands::record::RecorderState>());
    // 3. SettingsState with the default settings.
    app.manage(std::make_shared<app::SettingsState>());
    // 4. ActRuntimeState (game integration).
    commands::game::manage_game_integration(app);
    // 5. HotkeyState and 6. QueueState (hotkeys and action queue).
    app.manage(std::make_shared<commands::hotkeys::HotkeyState>());
    app.manage(std::make_shared<commands::hotkeys::QueueState>());
    // 7. OverlayState, no overlay child (overlay client).
    app.manage(std::make_shared<commands::overlay::OverlayState>());
}

std::vector<ExitStep> exit_steps(ipc::App& app) {
    std::vector<ExitStep> steps;
    // 1. Stop a running recording with the full stop sequence, waiting for one under way.
    steps.push_back({"stop the recording", [&app] { commands::record::stop_recording_on_exit(app.state<commands::record::RecorderState>()); }});
    // 2. Stop the overlay: close its input; its reaper is not waited for.
    steps.push_back({"stop the overlay", [&app] { commands::overlay::overlay_stop(app); }});
    return steps;
}

}  // namespace lorvek::startup
