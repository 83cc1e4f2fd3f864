/*
 * Finds out whether the configured game is running by comparing its path with the executables of
 * the running processes. The watcher and the on-demand status command share the same check, but
 * only the watcher remembers the last answer and emits on a change. A separate name search serves
 * hints that are not full paths.
 */
#include "commands/game/game_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/game/game_context.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::game {
namespace fs = std::filesystem;
namespace unicode = core::unicode;
namespace {

// The comparable form of a path: resolved by the file system when it can be, as written when
// not, then lower-cased.
std::string comparable(const fs::path& p) {
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    // Both sides of a comparison pass through here, so links and letter case do not make the same
    // file look different.
    return unicode::to_lower_full(unicode::path_text_lossy(ec ? p : resolved));
}

}  // namespace

// All four keys are written each time; a missing pid or path becomes null.
void to_json(core::json::Value& j, const GameProcessStatus& s) {
    j = core::json::Value::object();
    j["running"] = s.running;
    j["pid"] = s.pid ? core::json::Value(*s.pid) : core::json::Value(nullptr);
    j["configured"] = s.configured;
    j["process_path"] = s.process_path ? core::json::Value(*s.process_path) : core::json::Value(nullptr);
}

GameProcessStatus game_process_status(const GameSettings& settings,
                                      const std::vector<platform::ProcessEntry>& processes) {
    GameProcessStatus status;
    // Without a configured path the default status is the answer: not configured, not running, no
    // pid.
    if (!settings.game_process_path) return status;
    status.configured = true;
    status.process_path = settings.game_process_path;
    std::string wanted = comparable(fs::path(*settings.game_process_path));
    for (const auto& p : processes) {
        // An entry without an executable path cannot be compared, so it is passed over.
        if (!p.executable) continue;
        if (comparable(*p.executable) == wanted) {
            status.running = true;
            status.pid = p.pid;
            break;
        }
    }
    return status;
}

GameProcessStatus game_process_status(const GameSettings& settings) {
    if (!settings.game_process_path) return game_process_status(settings, {});
    return game_process_status(settings, platform::list_processes());
}

bool any_process_named_like(std::string_view hint, const std::vector<platform::ProcessEntry>& processes) {
    std::string wanted = unicode::to_lower_full(unicode::trim_white_space(hint));
    // An empty needle is found in every string, so without this check a blank hint would match any
    // named process.
    if (wanted.empty()) return false;
    for (const auto& p : processes) {
        if (!p.executable || !p.executable->has_filename()) continue;
        std::string name = unicode::to_lower_full(unicode::path_text_lossy(p.executable->filename()));
        if (name.find(wanted) != std::string::npos) return true;
    }
    return false;
}

boost::asio::awaitable<void> watch_game_process(GameContext& ctx) {
    namespace asio = boost::asio;
    std::optional<bool> last_reported;  // none yet: the first check always reports
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = SteadyClock::now();
    for (;;) {
        // The first expiry is now, so the first check does not wait. At 3000 ms per poll, a first
        // check lasting 7000 ms is followed at once by the ticks due at 3000 and 6000; if those
        // are quick, the next waits for 9000.
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Ticks missed while a check ran late are made up one after the other.
        next += ctx.timings.process_poll;
        GameProcessStatus status = game_process_status(ctx.host.settings());
        // Only `running` is compared, so a restart between two checks that changes just the pid is
        // not reported.
        if (status.running != last_reported) {
            // Stored before the emit, so an event that fails to go out is not retried; the next
            // one follows the next change.
            last_reported = status.running;
            core::json::Value payload;
            to_json(payload, status);
            try {
                ctx.host.emit(kGameProcessChangedEvent, payload);
            } catch (...) {
                // A window that cannot take the event does not stop the watcher.
            }
        }
    }
}

GameProcessStatus get_game_process_status(ipc::App& app) {
    return game_process_status(app.state<GameContext>().host.settings());
}

bool is_game_process_running(ipc::App&, std::string hint) {
    // The search below would refuse a blank hint too; testing here first saves reading the process
    // list.
    if (core::unicode::trim_white_space(hint).empty()) return false;
    return any_process_named_like(hint, platform::list_processes());
}

}  // namespace lorvek::commands::game
