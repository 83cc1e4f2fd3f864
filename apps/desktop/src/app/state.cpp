#include "app/state.hpp"

namespace lorvek::app {

AppState& create_app_state() {
    static AppState state;
    return state;
}

std::vector<ExitStep> exit_steps(AppState&) {
    std::vector<ExitStep> steps;
    return steps;
}

}  // namespace lorvek::app
