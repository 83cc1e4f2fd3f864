// The command line of lorvek-overlay.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lorvek::overlay {

inline constexpr const char* kVersionLine = "lorvek-overlay " LORVEK_OVERLAY_VERSION;
inline constexpr const char* kUsageLine = "usage: lorvek-overlay [--fonts <dir>] [--probe] | --version";

struct RunArgs {
    std::optional<std::string> fonts;
    bool probe = false;
};
struct VersionArgs {};
struct ArgError {
    std::string text;  // without the "lorvek-overlay: " lead
};
using Args = std::variant<RunArgs, VersionArgs, ArgError>;

// Reads the arguments after the program name, left to right, stopping at the first bad one.
Args parse_args(const std::vector<std::string>& argv);

}  // namespace lorvek::overlay
