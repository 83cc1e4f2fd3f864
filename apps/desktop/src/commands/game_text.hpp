// Text helpers of game integration, until they are served by the shared core helpers.
#pragma once

#include <string>
#include <string_view>

namespace lorvek::game::text {

std::string_view trim(std::string_view s);
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace lorvek::game::text
