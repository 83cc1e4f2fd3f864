// The managed state records: exactly one of each, created at start-up in a fixed order and alive
// until the process ends.
#pragma once

#include "app/exit_steps.hpp"

#include <vector>

namespace lorvek::app {

struct AppState {
};

// Creates the records in order, once. Later calls return the same records.
AppState& create_app_state();

// The exit steps for these records, in order: the recording is stopped first, then the overlay.
std::vector<ExitStep> exit_steps(AppState& state);

}  // namespace lorvek::app
