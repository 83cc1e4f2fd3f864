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
#include "ipc/app.hpp"

#include <memory>

namespace lorvek::startup {

ipc::AppRecords create_state_records(ipc::EventSink sink, app::WindowOps::Functions windows) {
    // 1. TokenStore, loaded from tokens.json.
    auto tokens = app::load_token_store();
    // 2. RecorderState, every slot empty (recording control), with its view for the file commands.
    auto recorder = std::make_shared<commands::record::RecorderState>();
    // 3. SettingsState with the default settings.
    auto settings = std::make_shared<app::SettingsState>();
    // 8. Events, made with the sink to every window (made ahead of the game's record, which sends through it).
    auto events = std::make_shared<ipc::Events>(std::move(sink));
    // 4. ActRuntimeState (game integration).
    auto game = commands::game::make_game_context(settings, events);
    // 5. HotkeyState and 6. QueueState (hotkeys and action queue).
    auto hotkeys = std::make_shared<commands::hotkeys::HotkeyState>();
    auto queue = std::make_shared<commands::hotkeys::QueueState>();
    // 7. OverlayState, no overlay child (overlay client).
    auto overlay = std::make_shared<commands::overlay::OverlayState>();
    // 9. PathGrants: the dialogs' grants and the remembered picked folders.
    auto grants = app::make_path_grants();
    // 10. WindowOps with the shell's window functions.
    auto window_ops = std::make_shared<app::WindowOps>(std::move(windows));
    // 11. RecorderStartOptions and 12. AudioSourceInventory: recordings carry sound, the picker
    //     lists the sound sources.
    auto start_options = commands::audio::make_recorder_start_options();
    auto audio_sources = commands::audio::make_audio_source_inventory();
    // 13. HotkeyFacility: the global shortcuts of this session, presses recorded in HotkeyState and
    //     emitted through Events.
    auto facility = commands::hotkeys::make_hotkey_facility(*hotkeys, *events);
    return ipc::AppRecords{
        .tokens = std::move(tokens),
        .recorder = recorder,
        .live = recorder,
        .settings = std::move(settings),
        .game = std::move(game),
        .hotkeys = std::move(hotkeys),
        .queue = std::move(queue),
        .overlay = std::move(overlay),
        .events = std::move(events),
        .grants = std::move(grants),
        .windows = std::move(window_ops),
        .start_options = std::move(start_options),
        .audio_sources = std::move(audio_sources),
        .facility = std::move(facility),
        // 14. TimelinePageRate: the page's share of the timeline log.
        .timeline_rate = std::make_shared<commands::record::TimelinePageRate>(),
        // 15. RunningUploads: the uploads and stream parts this App runs, none yet.
        .uploads = std::make_shared<commands::media::RunningUploads>(),
    };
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
