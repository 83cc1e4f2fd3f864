#pragma once

#include <string_view>

namespace lorvek::core {

// The program's version, as set by the build.
constexpr std::string_view version() { return LORVEK_VERSION; }

}  // namespace lorvek::core
