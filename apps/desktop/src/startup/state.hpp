// The managed state records: exactly one of each type, handed to the App at start-up in a fixed
// order and alive until the process ends.
#pragma once

#include "ipc/app.hpp"
#include "startup/exit_steps.hpp"

#include <vector>

namespace lorvek::startup {

// Creates the seven records in their order: TokenStore, RecorderState, SettingsState (default
// settings; the file is read by the setup step), ActRuntimeState, HotkeyState, QueueState,
// OverlayState. Each module that owns a record adds its one line here, in that order.
void create_state_records(ipc::App& app);

// The steps of the loop's final Exit, in order: stop a running recording (waited for on this
// thread), then stop the overlay.
std::vector<ExitStep> exit_steps(ipc::App& app);

}  // namespace lorvek::startup
