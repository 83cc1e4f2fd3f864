// The steps that run once the event loop has ended, in order, on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lorvek::startup {

struct ExitStep {
    std::string name;
    std::function<void()> run;
};

// Runs every step in order. A step that throws is logged and the next one still runs, so a failed
// recording stop never keeps the overlay alive.
void run_exit_steps(const std::vector<ExitStep>& steps);

}  // namespace lorvek::startup
