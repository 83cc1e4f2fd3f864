/*
 * Turns combat log lines into pull starts and ends, and builds the event payloads for them. A
 * combat line outside a town opens a pull or refreshes its activity time; a zone change or a long
 * enough silence closes it. Silence is noticed only when `check_pull_idle` is called, so a caller
 * has to do that regularly, with times from the same clock it gives `track_log_line`. All state
 * lives in the caller's tracker, which has no locking here.
 */
#include "commands/game/pull_tracker.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::game {
namespace unicode = core::unicode;
namespace {

// Zone ids (hex text) of towns and other places where combat lines never start a pull.
constexpr std::array<std::string_view, 19> kTownZoneIds = {
    "80", "81", "82", "83", "84", "85", "90", "9C", "1A2", "1A3",
    "1DE", "274", "27B", "333", "334", "3C2", "3C3", "4A1", "4A2"};

// Blank text becomes absent, so it later reaches the payload as null rather than as an empty
// string.
std::optional<std::string> trimmed_or_absent(std::string_view piece) {
    std::string t = unicode::trim_white_space(piece);
    if (t.empty()) return std::nullopt;
    return t;
}

// Splits the zone-change fields after the type; returns false when fewer than three are present.
bool read_zone_fields(std::string_view rest, std::string_view& id, std::string_view& name) {
    // The first piece is skipped and anything after the third is ignored: "T|84|Name|x" gives id
    // "84" and name "Name". "T|84|" still counts as three with an empty name, while "T|84" has
    // only two and fails.
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t start = 0;
    while (count < 3) {
        std::size_t bar = rest.find('|', start);
        pieces[count++] = rest.substr(start, bar == std::string_view::npos ? bar : bar - start);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (count < 3) return false;
    id = pieces[1];
    name = pieces[2];
    return true;
}

enum class LineKind { Other, ZoneChange, Combat };

LineKind classify(std::string_view line) {
    std::size_t bar = line.find('|');
    // The type must be exactly two characters, so "261|" is Other, as is a line with no bar at
    // all.
    if (bar != 2) return LineKind::Other;
    std::string_view type = line.substr(0, 2);
    if (type == "01") return LineKind::ZoneChange;
    if (type == "21" || type == "22" || type == "24") return LineKind::Combat;
    return LineKind::Other;
}

void apply_zone(PullTracker& tracker, std::string_view line) {
    std::string_view id, name;
    // Cutting at 3 relies on `classify` having found a bar at index 2. Too few fields leave the
    // known zone as it was.
    if (read_zone_fields(line.substr(3), id, name)) {
        tracker.zone_id = trimmed_or_absent(id);
        tracker.zone_name = trimmed_or_absent(name);
    }
}

SegmentEnded end_pull(PullTracker& tracker) {
    tracker.in_pull = false;
    tracker.last_activity_ms.reset();
    return SegmentEnded{tracker.zone_id, tracker.zone_name, std::nullopt, std::nullopt};
}

}  // namespace

// Hex letters match in either case, so "9c" is found as "9C".
bool is_town_zone(std::string_view zone_id) {
    return std::any_of(kTownZoneIds.begin(), kTownZoneIds.end(),
                       [&](std::string_view town) { return core::ascii::iequals(town, zone_id); });
}

std::optional<SegmentEvent> track_log_line(PullTracker& tracker, std::string_view line,
                                           std::int64_t now_ms) {
    switch (classify(line)) {
    case LineKind::ZoneChange:
        apply_zone(tracker, line);
        if (tracker.in_pull) return end_pull(tracker);
        return std::nullopt;
    case LineKind::Combat:
        // An unknown zone does not count as a town, so a pull can start before any zone line was
        // seen. In a town the line does not refresh the activity time either.
        if (tracker.zone_id && is_town_zone(*tracker.zone_id)) return std::nullopt;
        // Set before the `in_pull` test, so every combat line of a running pull pushes back its
        // idle end.
        tracker.last_activity_ms = now_ms;
        if (tracker.in_pull) return std::nullopt;
        tracker.in_pull = true;
        return SegmentStarted{tracker.zone_id, tracker.zone_name};
    case LineKind::Other:
        break;
    }
    return std::nullopt;
}

// Updates the zone alone, without starting or ending a pull, and ignores combat lines.
void learn_zone_from_line(PullTracker& tracker, std::string_view line) {
    if (classify(line) == LineKind::ZoneChange) apply_zone(tracker, line);
}

std::optional<SegmentEvent> check_pull_idle(PullTracker& tracker, std::int64_t now_ms) {
    if (!tracker.in_pull || !tracker.last_activity_ms) return std::nullopt;
    std::int64_t elapsed = 0;
    // A difference too large for 64 bits is clamped to the nearest limit by sign. If the clock
    // went back, elapsed is negative and the pull goes on.
    if (__builtin_sub_overflow(now_ms, *tracker.last_activity_ms, &elapsed))
        elapsed = *tracker.last_activity_ms > now_ms ? std::numeric_limits<std::int64_t>::min()
                                                     : std::numeric_limits<std::int64_t>::max();
    // Silence of exactly the limit already ends the pull.
    if (elapsed < kPullIdleLimitMs) return std::nullopt;
    return end_pull(tracker);
}

std::string_view segment_event_name(const SegmentEvent& event) {
    return std::holds_alternative<SegmentStarted>(event) ? kSegmentStartedEvent : kSegmentEndedEvent;
}

nlohmann::ordered_json segment_event_payload(const SegmentEvent& event, std::int64_t at_epoch) {
    auto text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // The ordered type keeps keys in the order they are inserted, so moving these lines changes
    // the output text.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (const auto* started = std::get_if<SegmentStarted>(&event)) {
        payload["zone_id"] = text(started->zone_id);
        payload["zone_name"] = text(started->zone_name);
        payload["at_epoch"] = at_epoch;
        // A start carries no outcome or index keys at all, whereas an end always has both, null
        // when unknown.
        return payload;
    }
    const auto& ended = std::get<SegmentEnded>(event);
    payload["zone_id"] = text(ended.zone_id);
    payload["zone_name"] = text(ended.zone_name);
    payload["at_epoch"] = at_epoch;
    payload["outcome"] = text(ended.outcome);
    payload["index"] = ended.index ? nlohmann::ordered_json(*ended.index) : nlohmann::ordered_json(nullptr);
    return payload;
}

}  // namespace lorvek::commands::game
