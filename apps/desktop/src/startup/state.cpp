#include "startup/state.hpp"

#include "app/path_grants.hpp"
#include "app/settings.hpp"
#include "app/token_store.hpp"
#include "app/windows.hpp"
#include "commands/audio/wasapi_capture.hpp"
#include "commands/game/game.hpp"
#include "commands/hotkeys/hotkey_queue.hpp"
#include "commands/hotkeys/hotkeys.hpp"
#include "commands/media/upload.hpp"
#include "commands/overlay/overlay.hpp"
#include "commands/record/lifecycle.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/timeline.hpp"
#include "ipc/events.hpp"

#include <memory>

namespace lorvek::startup {

void create_state_records(ipc::App& app) {
    // 1. TokenStore, loaded from tokens.json.
    app.manage(app::load_token_store());
    // 2. RecorderState, every slot empty (recording control), with its view for the file commands.
    commands::record::manage_recorder_state(app);
    // 3. SettingsState with the default settings.
    app.manage(std::make_shared<app::SettingsState>());
    // 4. ActRuntimeState (game integration).
    commands::game::manage_game_integration(app);
    // 5. HotkeyState and 6. QueueState (hotkeys and action queue).
    auto hotkeys = std::make_shared<commands::hotkeys::HotkeyState>();
    app.manage(hotkeys);
    app.manage(std::make_shared<commands::hotkeys::QueueState>());
    // 7. OverlayState, no overlay child (overlay client).
    app.manage(std::make_shared<commands::overlay::OverlayState>());
    // 8. Events, which the start-up connects to the shell.
    auto events = std::make_shared<ipc::Events>();
    app.manage(events);
    // 9. PathGrants: the dialogs' grants and the remembered picked folders.
    app.manage(app::make_path_grants());
    // 10. WindowOps, which the start-up gives the shell's window functions.
    app.manage(std::make_shared<app::WindowOps>());
    // 11. RecorderStartOptions and 12. AudioSourceInventory: recordings carry sound, the picker
    //     lists the sound sources.
    app.manage(commands::audio::make_recorder_start_options());
    app.manage(commands::audio::make_audio_source_inventory());
    // 13. HotkeyFacility: the global shortcuts of this session, presses recorded in HotkeyState and
    //     emitted through Events.
    app.manage(commands::hotkeys::make_hotkey_facility(*hotkeys, *events));
    // 14. TimelinePageRate: the page's share of the timeline log.
    app.manage(std::make_shared<commands::record::TimelinePageRate>());
    // 15. RunningUploads: the uploads and stream parts this App runs, none yet.
    app.manage(std::make_shared<commands::media::RunningUploads>());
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
