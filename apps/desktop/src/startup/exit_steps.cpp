/*
 * Gives each exit step a try block of its own, so nothing a step throws reaches the caller, whose
 * remaining clean-up still has to run.
 */
#include "startup/exit_steps.hpp"

#include "core/log.hpp"

#include <exception>

namespace lorvek::startup {

void run_exit_steps(const std::vector<ExitStep>& steps) {
    auto log = core::log::target("lorvek_lib");
    for (const auto& step : steps) {
        try {
            step.run();
        } catch (const std::exception& e) {
            log->warn("Exit step {} failed: {}", step.name, e.what());
        } catch (...) {
            log->warn("Exit step {} failed", step.name);
        }
    }
}

}  // namespace lorvek::startup
