/*
 * Forwards both commands to the app layer; the App argument goes unused.
 */
#include "commands/system.hpp"

namespace lorvek::commands {

app::ClockSample clock_sample(ipc::App&) { return app::take_clock_sample(); }

app::InstallKind install_kind(ipc::App&) { return app::current_install_kind(); }

}  // namespace lorvek::commands
