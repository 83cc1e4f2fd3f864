// The recording timeline log: one line per moment of a recording's life ("<time> <event> <detail>"),
// appended by the back end and by the page, rotated once into "log.1" at 512 KiB. Writing it never
// fails a caller: every error on its path drops the line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/json.hpp"

namespace lorvek::commands::record {

inline constexpr std::uint64_t kTimelineRotateBytes = 524288;

// LORVEK_TIMELINE_LOG when set (and valid UTF-8), else <roaming app data>/lorvek/recording-timeline.log.
std::optional<std::filesystem::path> timeline_log_path();

// An event name as it stands in a line: space, '%' and control characters become %XX, so one
// event always stays one field of one line.
std::string escape_event_name(std::string_view name);

// The line without its line feed; the detail as compact JSON with keys sorted at every level.
std::string timeline_line(std::string_view time_text, std::string_view event, const core::json::Value& detail);

void append_timeline_event(std::string_view event, const core::json::Value& detail);

// The command: appends the page's own event.
void log_timeline_event(app::App& app, std::string event, std::optional<core::json::Value> detail);

}  // namespace lorvek::commands::record
