#include "commands/system.hpp"

namespace lorvek::commands {

app::ClockSample clock_sample(app::App&) { return app::take_clock_sample(); }

app::InstallKind install_kind(app::App&) { return app::current_install_kind(); }

}  // namespace lorvek::commands
