// The script that gives the page `window.__lorvek` (invoke, listen, shell operations).
#pragma once

#include <string>
#include <string_view>

namespace lorvek::shell {

// The bridge for the top frame, bound to this run's channel key (hex text).
std::string bridge_script(std::string_view channel_key);

// Cancels the mouse's back and forward buttons (DOM buttons 3 and 4) in the capture phase.
std::string_view mouse_buttons_script();

}  // namespace lorvek::shell
