// The pull tracker on arbitrary ACT lines: never crashes, an event always matches the state it
// leaves (Started leaves a pull running, Ended leaves none), and learning a zone never starts one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/game/pull_tracker.hpp"
#include "core/unicode.hpp"

using namespace lorvek::commands::game;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    PullTracker tracker, learner;
    std::int64_t now = 0;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        // The sources hand over text: the tail decodes lossily, the websocket carries JSON strings.
        const std::string text = lorvek::core::unicode::lossy_utf8(rest.substr(0, nl));
        const std::string_view line = text;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        now += static_cast<std::int64_t>(line.size()) * 1000;
        if (auto ev = track_log_line(tracker, line, now)) {
            bool started = std::holds_alternative<SegmentStarted>(*ev);
            if (started != tracker.in_pull) std::abort();
            (void)segment_event_payload(*ev, now / 1000).dump();
        }
        if (auto ev = check_pull_idle(tracker, now); ev && tracker.in_pull) std::abort();
        learn_zone_from_line(learner, line);
        if (learner.in_pull) std::abort();
    }
    return 0;
}
