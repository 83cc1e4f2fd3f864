// The script that gives the page `window.__lorvek` (invoke, listen, shell operations).
#pragma once

#include <string>
#include <string_view>

namespace lorvek::shell {

// The bridge for the top frame, bound to this run's channel key (hex text).
std::string bridge_script(std::string_view channel_key);

}  // namespace lorvek::shell
