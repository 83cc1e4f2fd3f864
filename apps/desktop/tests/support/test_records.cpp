/*
 * Puts together a complete ipc::AppRecords for a test, taking settings and events from the caller
 * where given and making fresh ones otherwise. Everything else is new on each call, so two sets
 * share only what the caller passed to both.
 */
#include "support/test_records.hpp"

#include <memory>

#include "app/path_grants.hpp"
#include "app/settings.hpp"
#include "app/token_store.hpp"
#include "app/windows.hpp"
#include "commands/audio/audio_handoff.hpp"
#include "commands/game/game.hpp"
#include "commands/game/game_context.hpp"
#include "commands/hotkeys/hotkey_queue.hpp"
#include "commands/hotkeys/hotkeys.hpp"
#include "commands/media/upload.hpp"
#include "commands/overlay/overlay.hpp"
#include "commands/record/state.hpp"
#include "commands/recordings/timeline.hpp"
#include "ipc/events.hpp"
#include "platform/global_shortcuts.hpp"

namespace lorvek::test {

ipc::AppRecords records(Given given) {
    // Goes in as both recorder and live, so a change made through one is seen through the other.
    auto recorder = std::make_shared<commands::record::RecorderState>();
    auto settings = given.settings ? given.settings : std::make_shared<app::SettingsState>();
    // The same settings and events also go to make_game_context, so the game context works on the
    // objects the test holds. The default Events gets an empty sink.
    auto events = given.events ? given.events : std::make_shared<ipc::Events>(ipc::EventSink{});
    auto facility = std::make_shared<commands::hotkeys::HotkeyFacility>();
    // Read from the environment, so this value depends on where the test runs.
    facility->session_type = platform::session_type_from_env();
    // Stands in for the desktop's shortcuts and carries the reason they are unavailable.
    facility->shortcuts = platform::unavailable_global_shortcuts("global hotkeys are not set up in this run");
    return ipc::AppRecords{
        .tokens = std::make_shared<app::TokenStore>(),
        .recorder = recorder,
        .live = recorder,
        .settings = settings,
        .game = commands::game::make_game_context(settings, events),
        .hotkeys = std::make_shared<commands::hotkeys::HotkeyState>(),
        .queue = std::make_shared<commands::hotkeys::QueueState>(),
        .overlay = std::make_shared<commands::overlay::OverlayState>(),
        .events = events,
        .grants = std::make_shared<app::PathGrants>(),
        .windows = std::make_shared<app::WindowOps>(app::WindowOps::Functions{}),
        .start_options = std::make_shared<commands::audio::RecorderStartOptions>(),
        .audio_sources = std::make_shared<commands::audio::AudioSourceInventory>(),
        .facility = facility,
        .timeline_rate = std::make_shared<commands::record::TimelinePageRate>(),
        .uploads = std::make_shared<commands::media::RunningUploads>(),
    };
}

}  // namespace lorvek::test
