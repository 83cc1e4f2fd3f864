// Combat-segment ("pull") detection from ACT network-log lines, and the segment events that every
// game-integration source sends to the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace lorvek::commands::game {

inline constexpr std::int64_t kPullIdleLimitMs = 25'000;

struct PullTracker {
    std::optional<std::int64_t> last_activity_ms;
    std::optional<std::string> zone_id;
    std::optional<std::string> zone_name;
    bool in_pull = false;
};

struct SegmentStarted {
    std::optional<std::string> zone_id;
    std::optional<std::string> zone_name;
    bool operator==(const SegmentStarted&) const = default;
};

struct SegmentEnded {
    std::optional<std::string> zone_id;
    std::optional<std::string> zone_name;
    std::optional<std::string> outcome;
    std::optional<std::int32_t> index;
    bool operator==(const SegmentEnded&) const = default;
};

using SegmentEvent = std::variant<SegmentStarted, SegmentEnded>;

inline constexpr std::string_view kSegmentStartedEvent = "session-segment-started";
inline constexpr std::string_view kSegmentEndedEvent = "session-segment-ended";

// One log line (without its terminator) at `now_ms` (UTC ms since the epoch).
std::optional<SegmentEvent> track_log_line(PullTracker& tracker, std::string_view line,
                                           std::int64_t now_ms);

// Ends a pull that has seen no combat for the idle limit.
std::optional<SegmentEvent> check_pull_idle(PullTracker& tracker, std::int64_t now_ms);

// Applies only a zone change: used for lines that were written before we attached to a log, so the
// tracker knows where the player is without replaying old pulls.
void learn_zone_from_line(PullTracker& tracker, std::string_view line);

bool is_town_zone(std::string_view zone_id);

// The event's name and its payload, stamped with `at_epoch` (whole UTC seconds).
std::string_view segment_event_name(const SegmentEvent& event);
nlohmann::ordered_json segment_event_payload(const SegmentEvent& event, std::int64_t at_epoch);

}  // namespace lorvek::commands::game
