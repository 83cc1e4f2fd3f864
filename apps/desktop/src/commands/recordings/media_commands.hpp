// Small commands of the recording control that wait for a child: a file's duration and a screen
// region drawn with slurp (the program's window is hidden meanwhile).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/app.hpp"
#include "core/runtime.hpp"

namespace lorvek::commands::record {

inline constexpr std::string_view kSlurpMissing = "Region picking needs slurp to be installed.";
inline constexpr std::string_view kNoRegion = "No region was selected.";

struct Region {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
    bool operator==(const Region&) const = default;
};

// "WxH+X+Y" as slurp prints it; offsets take "+", "-" or "+-" (negative).
std::optional<Region> parse_region_geometry(std::string_view text);
std::optional<std::pair<std::int32_t, std::string_view>> parse_signed_offset(std::string_view text);

core::runtime::Task<std::expected<std::optional<double>, std::string>> probe_media_duration(ipc::App& app, std::string file_path);
core::runtime::Task<std::expected<std::string, std::string>> pick_recording_region(ipc::App& app);

}  // namespace lorvek::commands::record
