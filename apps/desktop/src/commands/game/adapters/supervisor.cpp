/*
 * Chooses a game and an event source in an endless loop and runs the matching registry entry. Each
 * round reads fresh settings, selects an adapter by explicit id or by running processes, then
 * tries its sources in order until one runs. The adapter's answer is inverted from what one might
 * expect: true means unavailable, so try the next. One pull tracker outlives the rounds, which
 * lets a pull continue across separate runs.
 */
#include "commands/game/adapters/supervisor.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/game/adapters/cs2.hpp"
#include "commands/game/adapters/ffxiv.hpp"
#include "commands/game/game_context.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::game::adapters {
namespace {

namespace asio = boost::asio;

// Drops the unused tracker to fit the registry's signature; its address also tells the supervisor
// which entry listens for game state.
boost::asio::awaitable<bool> spawn_cs2(GameContext& ctx, IngestSource source, PullTracker&) {
    return run_cs2_gsi(ctx, source);
}

// The order is the order of trial: the log folder is tried only when the websocket is unavailable.
constexpr std::array<IngestSource, 2> kFfxivSources = {IngestSource::Websocket, IngestSource::File};
constexpr std::array<IngestSource, 1> kCs2Sources = {IngestSource::Gsi};

const std::array<GameAdapter, 2> kRegistry = {{
    {"ffxiv", "ffxiv_dx11.exe", kFfxivSources, &run_ffxiv_adapter},
    {"cs2", "cs2.exe", kCs2Sources, &spawn_cs2},
}};

// The wait's error comes back as a value instead of an exception, so a cancelled timer simply ends
// the sleep early.
asio::awaitable<void> sleep_for(Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::span<const GameAdapter> adapter_registry() { return kRegistry; }

AdapterSelection select_adapters(std::string_view preference,
                                 const std::vector<platform::ProcessEntry>& processes) {
    AdapterSelection out;
    for (const GameAdapter& a : kRegistry) {
        // An exact id wins without any look at the processes, so a named game is selected even
        // when it is not running.
        if (preference == a.id) {
            out.one = &a;
            return out;
        }
    }
    // An unknown id selects nothing; it does not fall back to detection.
    if (preference != "auto" && !preference.empty()) return out;

    std::vector<std::string> names;
    for (const auto& p : processes) {
        if (!p.executable) continue;
        names.push_back(core::unicode::to_lower_full(core::unicode::path_text_lossy(p.executable->filename())));
    }
    std::vector<const GameAdapter*> kept;
    for (const GameAdapter& a : kRegistry) {
        std::string wanted = core::unicode::to_lower_full(a.process_name);
        // A lower-cased substring match, so "CS2.exe" fits "cs2.exe"; several processes of one
        // game still keep its adapter once.
        if (std::ranges::any_of(names, [&](const std::string& n) { return n.find(wanted) != std::string::npos; }))
            kept.push_back(&a);
    }
    if (kept.size() == 1) out.one = kept.front();
    else if (kept.size() > 1)
        for (const GameAdapter* a : kept) out.several.emplace_back(a->id);
    return out;
}

AdapterSelection select_adapters(std::string_view preference) {
    // The process list cannot change the answer for a named game, so it is not read.
    if (preference != "auto" && !preference.empty()) return select_adapters(preference, {});
    return select_adapters(preference, platform::list_processes());
}

// A named source is returned even if the adapter lacks it; the supervisor filters that out.
// Unknown text gives the adapter's own list.
std::vector<IngestSource> source_candidates(std::string_view preference, const GameAdapter& adapter) {
    if (preference == "gsi") return {IngestSource::Gsi};
    if (preference == "file" || preference == "logfile") return {IngestSource::File};
    if (preference == "websocket") return {IngestSource::Websocket};
    return {adapter.sources.begin(), adapter.sources.end()};
}

asio::awaitable<void> supervise_adapters(GameContext& ctx) {
    PullTracker tracker;  // the only state kept between rounds
    for (;;) {
        GameSettings settings = ctx.host.settings();
        std::string game_pref = settings.active_game.value_or("auto");
        std::string source_pref = settings.event_source.value_or("auto");
        AdapterSelection selection = select_adapters(game_pref);
        if (!selection.one) {
            std::optional<std::string> pending;
            if (!selection.several.empty()) {
                std::string joined;
                // With both games found this gives "ffxiv,cs2".
                for (const auto& id : selection.several) joined += (joined.empty() ? "" : ",") + id;
                pending = joined;
            }
            // Nothing runs while no game, or more than one, is found.
            ctx.runtime.record_active_game(std::nullopt, std::move(pending));
            ctx.gsi.left = true;
            co_await sleep_for(ctx.timings.supervisor_sleep);
            continue;
        }
        const GameAdapter& adapter = *selection.one;
        ctx.runtime.record_active_game(std::string(adapter.id), std::nullopt);

        bool ran = false;
        for (IngestSource candidate : source_candidates(source_pref, adapter)) {
            if (std::ranges::find(adapter.sources, candidate) == adapter.sources.end()) continue;
            if (adapter.spawn != &spawn_cs2) ctx.gsi.left = true;
            bool unavailable = co_await adapter.spawn(ctx, candidate, tracker);
            if (!unavailable) {
                // After a run the next round starts without the sleep, which is kept for rounds
                // where nothing ran.
                ran = true;
                break;
            }
        }
        if (!ran) {
            ctx.gsi.left = true;
            co_await sleep_for(ctx.timings.supervisor_sleep);
        }
    }
}

}  // namespace lorvek::commands::game::adapters
