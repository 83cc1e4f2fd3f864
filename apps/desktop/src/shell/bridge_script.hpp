// The script that gives the page `window.__lorvek` (invoke, listen, shell operations).
#pragma once

#include <string>
#include <string_view>

namespace lorvek::shell {

// The bridge for the top frame, bound to this run's channel key (hex text). Local files are
// addressed under `media_base` (the loopback media server), or the local-file scheme without one.
std::string bridge_script(std::string_view channel_key, std::string_view media_base);

}  // namespace lorvek::shell
