// The managed state records: exactly one of each type, handed to the App at start-up in a fixed
// order and alive until the process ends.
#pragma once

#include "ipc/app.hpp"
#include "startup/exit_steps.hpp"

#include <vector>

namespace lorvek::startup {

// Creates the records in their order: TokenStore, RecorderState, SettingsState (default
// settings; the file is read by the setup step), ActRuntimeState, HotkeyState, QueueState,
// OverlayState, Events (no sink yet), PathGrants (with the picks file of the configuration folder),
// WindowOps (no functions yet), RecorderStartOptions, AudioSourceInventory, HotkeyFacility (after
// HotkeyState and Events, which its press handler uses), TimelinePageRate, RunningUploads. Each module that owns a record adds its
// one line here, in that order. What needs the shell (the event sink, the window functions, the
// shortcuts' descriptor) the start-up connects afterwards.
void create_state_records(ipc::App& app);

// The steps of the loop's final Exit, in order: stop a running recording (waited for on this
// thread), then stop the overlay.
std::vector<ExitStep> exit_steps(ipc::App& app);

}  // namespace lorvek::startup
