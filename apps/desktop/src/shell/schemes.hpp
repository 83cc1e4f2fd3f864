// The program's two URI schemes: its own origin (lorvek://app/…, served from the asset table) and the
// local-file scheme (lorvek-file://localhost/<path>, media files with byte ranges).
#pragma once

#include "app/context.hpp"

#include <webkit2/webkit2.h>

namespace lorvek::shell {

// Registers both schemes on `context`, as secure and CORS-enabled. `assets` must outlive the context.
void register_schemes(WebKitWebContext* context, const app::AssetTable* assets);

}  // namespace lorvek::shell
