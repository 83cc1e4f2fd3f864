/*
 * Runs the exit steps in the order given; a step that throws is reported by name on stderr and
 * those after it still run.
 */
#include "app/exit_steps.hpp"

#include <exception>
#include <iostream>

namespace lorvek::app {

void run_exit_steps(const std::vector<ExitStep>& steps) {
    for (const auto& step : steps) {
        try {
            step.run();
        } catch (const std::exception& e) {
            std::cerr << "Exit step " << step.name << " failed: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "Exit step " << step.name << " failed\n";
        }
    }
}

}  // namespace lorvek::app
