// The recording timeline log: one line per moment of a recording's life ("<time> <event> <detail>"),
// appended by the back end and by the page (bounded in size and rate), private to the user, rotated
// once into "log.1" at 512 KiB. Writing it never fails a caller: every error on its path drops the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app.hpp"
#include "core/json.hpp"

namespace lorvek::commands::record {

inline constexpr std::uint64_t kTimelineRotateBytes = 524288;
// One line at most (longer ones are cut, and say so), and the event name within it.
inline constexpr std::size_t kTimelineLineBytes = 8192;
inline constexpr std::size_t kTimelineEventNameBytes = 128;
// The page's own events: this many at once, then this many a second; the rest are counted and
// the count written before the next one taken.
inline constexpr int kTimelinePageBurst = 100;
inline constexpr double kTimelinePagePerSecond = 20;
inline constexpr std::string_view kTimelineDroppedEvent = "timeline_events_dropped";

// LORVEK_TIMELINE_LOG when set (and valid UTF-8), else <roaming app data>/lorvek/recording-timeline.log.
std::optional<std::filesystem::path> timeline_log_path();

// An event name as it stands in a line: space, '%' and control characters become %XX, so one
// event always stays one field of one line.
std::string escape_event_name(std::string_view name);

// The line without its line feed; the detail as compact JSON with keys sorted at every level.
std::string timeline_line(std::string_view time_text, std::string_view event, const core::json::Value& detail);

// The line within kTimelineLineBytes: one that is longer keeps its event name (cut to
// kTimelineEventNameBytes) and has as detail {"cut":{"detail_bytes":N,"event_bytes":M},"head":"<start of the detail>"}.
std::string bounded_timeline_line(std::string_view time_text, std::string_view event, const core::json::Value& detail);

// Appends one line (mode 0600); a log of kTimelineRotateBytes or more is first set aside as "log.1".
void append_timeline_event(std::string_view event, const core::json::Value& detail);

// The page's share of the log, one per App: a bucket of kTimelinePageBurst, refilled at
// kTimelinePagePerSecond, and the events refused since the last one taken.
struct TimelinePageRate {
    std::mutex mutex;
    double tokens = static_cast<double>(kTimelinePageBurst);
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::uint64_t dropped = 0;
};

// The command: appends the page's own event, within the App's TimelinePageRate.
void log_timeline_event(ipc::App& app, std::string event, std::optional<core::json::Value> detail);

}  // namespace lorvek::commands::record
