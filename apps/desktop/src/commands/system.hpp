// Commands that need no state record: the clock sample and the install kind.
#pragma once

#include "ipc/app.hpp"
#include "app/clock.hpp"

namespace lorvek::commands {

app::ClockSample clock_sample(ipc::App& app);
app::InstallKind install_kind(ipc::App& app);

}  // namespace lorvek::commands
