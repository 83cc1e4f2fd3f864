// The pull tracker's rules on real ACT line shapes, and the exact event payloads.
#include "commands/game/pull_tracker.hpp"

#include <gtest/gtest.h>

using namespace lorvek::commands::game;

namespace {

// Feeds log lines and idle checks to a PullTracker and compares the events that come back.
// run_steps plays the steps of a case on one tracker, whose zone and pull carry over, so their
// order matters. Times are plain numbers passed in, so no test waits for a clock. The other tests
// look at event fields, extreme times and the JSON payloads.
struct Step {
    std::string line;        // empty: run the idle check instead
    std::int64_t now;
    std::string expect;      // "", "start", "end"
};

// No event reads as an empty string, so a step can expect silence; whatever is not a start reads
// as an end.
std::string describe(const std::optional<SegmentEvent>& ev) {
    if (!ev) return "";
    return std::holds_alternative<SegmentStarted>(*ev) ? "start" : "end";
}

void run_steps(PullTracker& t, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        auto ev = s.line.empty() ? check_pull_idle(t, s.now) : track_log_line(t, s.line, s.now);
        EXPECT_EQ(describe(ev), s.expect) << "step " << i << ": " << s.line;
    }
}

}  // namespace

// In the first case the last line comes at t + 30,000: at t + 54,999 the pull has been idle for
// 24,999 ms and goes on, at t + 55,000 it is 25,000 ms and ends. Town ids are told apart by their
// text, not their value: 80 is a town, 080 and 0x80 are not.
TEST(PullTracker, StateTable) {
    const std::int64_t t = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"combat before any zone starts, idle boundary is inclusive",
         {{"21|2024-01-01T00:00:00|x", t, "start"},
          {"22|...", t + 10'000, ""},
          {"24|...", t + 30'000, ""},
          {"", t + 54'999, ""},
          {"", t + 55'000, "end"},
          {"", t + 90'000, ""}}},
        {"lower-case town id counts as town",
         {{"01|2024|9c|Limsa|x", t, ""}, {"21|a", t, ""}, {"", t + 60'000, ""}}},
        {"0x80 and 080 are not towns",
         {{"01|ts|080|Field", t, ""}, {"21|a", t, "start"}, {"01|ts|0x80|Other", t, "end"},
          {"21|a", t, "start"}}},
        {"malformed lines are ignored",
         {{"21", t, ""}, {"2|x", t, ""}, {"210|x", t, ""}, {"", t, ""}, {"99|x", t, ""},
          {"|21|x", t, ""}}},
        {"zone change with too few fields still ends a pull",
         {{"21|a", t, "start"}, {"01|ts|abc", t + 1, "end"}, {"21|a", t + 2, "start"}}},
        {"town combat starts nothing; leaving a raid for a town ends the pull",
         {{"01|ts|1A2|Field", t, ""}, {"21|a", t, ""}, {"01|ts|3E|Raid", t, ""},
          {"21|a", t, "start"}, {"01|ts|80|Town|", t + 1000, "end"}, {"21|a", t + 20'000, ""},
          {"", t + 40'000, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullTracker tracker;
        run_steps(tracker, c.steps);
    }
}

TEST(PullTracker, ZoneFieldsAreTrimmedAndCarriedIntoEvents) {
    PullTracker t;
    EXPECT_FALSE(track_log_line(t, "01|2024-01-01| 3E5 |  The Omega Protocol  |hash", 0));
    auto started = track_log_line(t, "21|x", 5);
    ASSERT_TRUE(started);
    EXPECT_EQ(std::get<SegmentStarted>(*started), (SegmentStarted{"3E5", "The Omega Protocol"}));
    // Ended by a zone change carries the zone just entered.
    auto ended = track_log_line(t, "01|ts|4B2|   |", 6);
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::get<SegmentEnded>(*ended), (SegmentEnded{"4B2", std::nullopt, std::nullopt, std::nullopt}));
    // A blank id piece makes the field absent; the zone survives the pull's end.
    EXPECT_FALSE(track_log_line(t, "01|ts|  |Somewhere", 7));
    auto again = track_log_line(t, "22|x", 8);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<SegmentStarted>(*again), (SegmentStarted{std::nullopt, "Somewhere"}));
}

// A clock that jumps back must not end a pull, and the longest possible gap must. For the second
// tracker the true difference is 2^64 - 1, which would wrap to -1 and look like no idle time at
// all.
TEST(PullTracker, IdleDifferenceSaturatesInsteadOfWrapping) {
    PullTracker t;
    track_log_line(t, "21|x", std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(check_pull_idle(t, std::numeric_limits<std::int64_t>::min()));
    EXPECT_TRUE(t.in_pull);
    PullTracker u;
    track_log_line(u, "21|x", std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(check_pull_idle(u, std::numeric_limits<std::int64_t>::max()));
}

// Takes only the zone from a line: the combat line neither starts a pull nor counts as activity.
TEST(PullTracker, LearningAZoneStartsNothing) {
    PullTracker t;
    learn_zone_from_line(t, "21|combat");
    learn_zone_from_line(t, "01|ts|3E|Raid");
    EXPECT_FALSE(t.in_pull);
    EXPECT_EQ(t.zone_name, "Raid");
    EXPECT_FALSE(t.last_activity_ms);
}

// Comparing the dumped text checks the order of the keys too. Absent values are written as null,
// not left out, and an end adds outcome and index to the three keys of a start.
TEST(SegmentPayload, KeysInOrderWithNulls) {
    EXPECT_EQ(segment_event_payload(SegmentStarted{std::nullopt, "Map"}, 17).dump(),
              R"({"zone_id":null,"zone_name":"Map","at_epoch":17})");
    EXPECT_EQ(segment_event_payload(SegmentEnded{std::nullopt, "de_dust2", "win", 5}, 18).dump(),
              R"({"zone_id":null,"zone_name":"de_dust2","at_epoch":18,"outcome":"win","index":5})");
    EXPECT_EQ(segment_event_payload(SegmentEnded{}, 1).dump(),
              R"({"zone_id":null,"zone_name":null,"at_epoch":1,"outcome":null,"index":null})");
    EXPECT_EQ(segment_event_name(SegmentEnded{}), "session-segment-ended");
    EXPECT_EQ(segment_event_name(SegmentStarted{}), "session-segment-started");
}
