#include "app/state.hpp"

#include "app/settings.hpp"

#include <memory>

namespace lorvek::app {

void create_state_records(App& app) {
    // 1. TokenStore, loaded from tokens.json (token store).
    // 2. RecorderState, every slot empty (recording control).
    // 3. SettingsState with the default settings.
    app.manage(std::make_shared<SettingsState>());
    // 4. ActRuntimeState (game integration).
    // 5. HotkeyState and 6. QueueState (hotkeys and action queue).
    // 7. OverlayState, no overlay child (overlay client).
}

std::vector<ExitStep> exit_steps(App&) {
    std::vector<ExitStep> steps;
    // 1. stop_recording_on_exit(app.state<RecorderState>()) (recording control).
    // 2. stop_overlay(app.state<OverlayState>()) (overlay client).
    return steps;
}

}  // namespace lorvek::app
