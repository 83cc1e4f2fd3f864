/*
 * Keeps the shared record of the active game and source, supplies default clocks and diagnostics,
 * and sends segment events to the host. Adapters and the supervisor write the record through
 * guarded updates, while readers take a copy. Changing the game or source clears the last receive
 * time, so a stamp never carries over to another feed.
 */
#include "commands/game/game_integration.hpp"

#include <cstdio>

namespace lorvek::commands::game {

std::string_view write_ingest_source(std::optional<IngestSource> source) {
    if (!source) return "none";
    switch (*source) {
    case IngestSource::File: return "file";
    case IngestSource::Websocket: return "websocket";
    case IngestSource::Gsi: return "gsi";
    }
    return "none";
}

std::int64_t GameHost::now_ms() const {
    if (utc_now_ms) return utc_now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SteadyClock::time_point GameHost::steady() const {
    return steady_now ? steady_now() : SteadyClock::now();
}

void GameHost::report(std::string_view line) const {
    if (diagnostic) {
        diagnostic(line);
        return;
    }
    // Text and newline are joined first so that they go out in a single write.
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

ActRuntimeState::ActRuntimeState(std::function<SteadyClock::time_point()> clock)
    : clock_(clock ? std::move(clock) : [] { return SteadyClock::now(); }) {}

void ActRuntimeState::record_active_game(std::optional<std::string> game,
                                         std::optional<std::string> pending) {
    (void)state_.with([&](ActRuntimeSnapshot& st) {
        // Recording the same game again, as happens each supervisor round, keeps the stamp.
        if (game != st.active_game) st.last_received.reset();
        st.active_game = std::move(game);
        st.pending_games = std::move(pending);
        if (!st.active_game) {
            st.ws_connected = false;
            st.active_source.reset();
        }
    });
}

void ActRuntimeState::record_active_source(IngestSource source, bool ws_connected) {
    (void)state_.with([&](ActRuntimeSnapshot& st) {
        // Compared before the assignment below, which would otherwise hide the change.
        if (st.active_source != source) st.last_received.reset();
        st.active_source = source;
        st.ws_connected = ws_connected;
    });
}

void ActRuntimeState::mark_received() {
    // The clock is a supplied callback, so it is called before the guarded record is entered.
    auto now = clock_();
    (void)state_.with([&](ActRuntimeSnapshot& st) {
        st.last_received = now;
        if (st.active_source == IngestSource::Websocket) st.ws_connected = true;
    });
}

ActRuntimeSnapshot ActRuntimeState::snapshot() const {
    return state_.snapshot().value_or(ActRuntimeSnapshot{});
}

void emit_segment_event(const GameHost& host, const SegmentEvent& event) {
    std::int64_t at_epoch = host.now_ms();
    // Rounds down on both sides of zero, where plain division would round towards it: 1999 gives
    // 1, -1 gives -1, and -1000 gives -1.
    at_epoch = at_epoch >= 0 ? at_epoch / 1000 : (at_epoch - 999) / 1000;
    try {
        host.emit(segment_event_name(event), segment_event_payload(event, at_epoch));
    } catch (...) {
        // A window that cannot take the event does not stop the source.
    }
}

}  // namespace lorvek::commands::game
