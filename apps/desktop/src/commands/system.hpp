// Commands that need no state record: the clock sample and the install kind.
#pragma once

#include "app/app.hpp"
#include "app/clock.hpp"

namespace lorvek::commands {

app::ClockSample clock_sample(app::App& app);
app::InstallKind install_kind(app::App& app);

}  // namespace lorvek::commands
