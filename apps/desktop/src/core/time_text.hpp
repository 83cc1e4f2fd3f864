// Time texts shared by sidecars, logs and file names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvek::core::time_text {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with "+00:00"; a fraction of 3, 6 or 9 digits only when the instant is not a
// whole second (the shortest of those that is exact): "2024-05-01T18:03:07.250+00:00".
std::string utc_rfc3339_text(SystemTime t);

// Whole seconds in UTC with "Z": "2024-05-01T18:03:07Z".
std::string utc_seconds_z_text(SystemTime t);

// RFC 3339 text back to an instant: date "T" time, an optional fraction (any number of digits,
// read to the nanosecond), then "Z" or a ±HH:MM offset; "t" and "z" may be lower case. None when
// the text is not that form or names no real date.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// strftime with the local time zone, e.g. local_strftime(now, "%Y%m%d_%H%M%S").
std::string local_strftime(SystemTime t, const char* pattern);

// Milliseconds / whole seconds since the Unix epoch (0 for instants before it).
std::uint64_t epoch_ms(SystemTime t);
std::uint64_t epoch_seconds(SystemTime t);

}  // namespace lorvek::core::time_text
