// The state records: exactly one of each type, made at start-up in a fixed order and given to the
// App, alive until the process ends.
#pragma once

#include "app/windows.hpp"
#include "ipc/app.hpp"
#include "ipc/events.hpp"
#include "startup/exit_steps.hpp"

#include <vector>

namespace lorvek::startup {

// Creates the records in their order: TokenStore, RecorderState, SettingsState (default
// settings; the file is read by the setup step), ActRuntimeState, HotkeyState, QueueState,
// OverlayState, Events (with `sink`, made before the game's record, which sends through it),
// PathGrants (with the picks file of the configuration folder), WindowOps (with `windows`),
// RecorderStartOptions, AudioSourceInventory, HotkeyFacility (after HotkeyState and Events, which its
// press handler uses), TimelinePageRate, RunningUploads. Each module that owns a record adds its one
// line here, in that order. What the shell gives (the event sink, the window functions) is given
// here, so the App is whole when it is made; the shortcuts' descriptors are watched afterwards.
ipc::AppRecords create_state_records(ipc::EventSink sink, app::WindowOps::Functions windows);

// The steps of the loop's final Exit, in order: stop a running recording (waited for on this
// thread), then stop the overlay.
std::vector<ExitStep> exit_steps(ipc::App& app);

}  // namespace lorvek::startup
