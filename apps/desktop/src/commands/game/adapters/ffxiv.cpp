/*
 * Sends one run to the websocket session or the log-folder slice, recording the source first and
 * handing on the caller's tracker.
 */
#include "commands/game/adapters/ffxiv.hpp"

#include "commands/game/act_watcher.hpp"
#include "commands/game/act_ws.hpp"
#include "commands/game/game_context.hpp"

namespace lorvek::commands::game::adapters {

boost::asio::awaitable<bool> run_ffxiv_adapter(GameContext& ctx, IngestSource source, PullTracker& tracker) {
    switch (source) {
    case IngestSource::Websocket: {
        std::string url = effective_act_ws_url(ctx.host.settings());
        // Starts as not connected; `mark_received` sets the flag once data is marked while this
        // source is active.
        ctx.runtime.record_active_source(IngestSource::Websocket, false);
        co_return co_await run_act_ws_session(ctx, std::move(url), tracker);
    }
    case IngestSource::File: {
        // The folder found here only decides whether the slice runs; each tick looks again.
        if (!resolve_act_log_dir(ctx.host.settings())) co_return true;
        ctx.runtime.record_active_source(IngestSource::File, false);
        co_return co_await run_act_file_slice(ctx, tracker);
    }
    case IngestSource::Gsi:
        break;
    }
    // Gsi is reported as unavailable here, which lets the supervisor move to its next candidate.
    co_return true;
}

}  // namespace lorvek::commands::game::adapters
