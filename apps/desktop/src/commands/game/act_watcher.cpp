#include "commands/game/act_watcher.hpp"

#include "core/errno_text.hpp"
#include <array>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands/game/game_context.hpp"
#include "core/file_io.hpp"
#include "core/unicode.hpp"
#include "platform/known_folders.hpp"

namespace lorvek::commands::game {
namespace unicode = core::unicode;
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBuffer = 8192;

const fs::path kPrefixRoaming = "drive_c/users/steamuser/AppData/Roaming";

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    if (!unicode::is_valid_utf8(v)) return std::nullopt;
    return fs::path(v);
}

std::string path_text(const fs::path& p) { return unicode::path_text_lossy(p); }

bool is_network_log_name(const fs::path& name) {
    const std::string& n = name.native();
    return unicode::is_valid_utf8(n) && n.starts_with("Network_") && n.ends_with(".log") &&
           n.size() >= std::strlen("Network_") + std::strlen(".log");
}

enum class LineMode { Track, LearnZone };
enum class Shrunk { ReadFromStart, Skip };
enum class Start { AtOffset, NearTheEnd };

// Reads the complete lines of `path` from `offset` on, handing each to the tracker; the offset
// moves past every line consumed. A line still being written (no "\n" yet) is left for later; one
// that passes kMaxActLogLine is skipped to its end (`skipping` carries that over to the next read).
std::expected<std::size_t, std::string> consume_lines(GameContext& ctx, const fs::path& path,
                                                      std::uint64_t& offset, bool& skipping, PullTracker& tracker,
                                                      LineMode mode, std::int64_t now,
                                                      Shrunk shrunk = Shrunk::ReadFromStart,
                                                      Start start = Start::AtOffset) {
    // Non-blocking, and regular files only: a FIFO or device put in the log's place would hold the
    // open or the read for good, and pull detection with it.
    auto file = core::io::open(path, {.access = core::io::Access::read, .nonblocking = true});
    if (!file) return std::unexpected(fmt::format("open {}: {}", path_text(path), core::errno_text(file.error())));
    auto info = core::io::info(file->get());
    if (!info) return std::unexpected(fmt::format("stat {}: {}", path_text(path), core::errno_text(info.error())));
    if (info->kind != core::io::Kind::regular) return std::unexpected(fmt::format("{}: not a regular file", path_text(path)));
    if (info->size < offset) {
        if (shrunk == Shrunk::Skip) return 0;
        offset = 0;
        skipping = false;
    }
    if (start == Start::NearTheEnd && info->size - offset > kActReadPerTick) {
        // Only the last stretch of a log first met: the line cut at its start is skipped.
        offset = info->size - kActReadPerTick;
        skipping = true;
    }
    if (auto at = core::io::seek(file->get(), offset); !at)
        return std::unexpected(fmt::format("seek {}: {}", path_text(path), core::errno_text(at.error())));

    std::array<char, kReadBuffer> buffer;
    std::string pending;  // the start of a line that continues in the next read
    std::uint64_t consumed = 0;
    std::size_t lines = 0;
    auto hand_over = [&](std::string_view raw) {
        consumed += raw.size();
        ++lines;
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
        // One bad byte must not stop pull detection for the rest of the night.
        std::string lossy;
        if (!unicode::is_valid_utf8(raw)) {
            lossy = unicode::lossy_utf8(raw);
            raw = lossy;
        }
        if (mode == LineMode::LearnZone) {
            learn_zone_from_line(tracker, raw);
        } else if (auto ev = track_log_line(tracker, raw, now)) {
            emit_segment_event(ctx.host, *ev);
        }
    };
    // Bounded per tick; what is left (a line begun included) is read from the next tick on.
    for (std::size_t read_bytes = 0; read_bytes < kActReadPerTick;) {
        auto n = core::io::read(file->get(), buffer);
        if (!n) {
            offset += consumed;
            return std::unexpected(fmt::format("read {}: {}", path_text(path), core::errno_text(n.error())));
        }
        if (*n == 0) break;
        read_bytes += *n;
        std::string_view chunk(buffer.data(), *n);
        while (!chunk.empty()) {
            std::size_t nl = chunk.find('\n');
            if (skipping) {
                const std::size_t skipped = nl == std::string_view::npos ? chunk.size() : nl + 1;
                consumed += skipped;
                chunk.remove_prefix(skipped);
                skipping = nl == std::string_view::npos;
                continue;
            }
            if (nl == std::string_view::npos) {
                if (pending.size() + chunk.size() > kMaxActLogLine) {
                    ctx.host.report(fmt::format("[act-watcher] {}: skipped a line longer than {} KiB",
                                                path_text(path), kMaxActLogLine / 1024));
                    consumed += pending.size() + chunk.size();
                    pending.clear();
                    skipping = true;
                    break;
                }
                pending.append(chunk);
                break;
            }
            if (pending.size() + nl + 1 > kMaxActLogLine + 1) {
                // The line ends here, but past the bound: skipped like one that never ends.
                ctx.host.report(fmt::format("[act-watcher] {}: skipped a line longer than {} KiB",
                                            path_text(path), kMaxActLogLine / 1024));
                consumed += pending.size() + nl + 1;
                pending.clear();
                chunk.remove_prefix(nl + 1);
                continue;
            }
            if (pending.empty()) {
                hand_over(chunk.substr(0, nl + 1));
            } else {
                pending.append(chunk.substr(0, nl + 1));
                hand_over(pending);
                pending.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }
    offset += consumed;
    return lines;
}

}  // namespace

ActSearchRoots act_search_roots_from_environment() {
    ActSearchRoots roots;
    roots.roaming = platform::roaming_app_data();
    if (auto home = env_path("HOME"); home && home->is_absolute()) roots.home = home;
    // Any value that is set counts, an empty one too (it names the prefix relative to where we run).
    if (const char* w = std::getenv("WINEPREFIX"); w && unicode::is_valid_utf8(w)) roots.wineprefix = fs::path(w);
    return roots;
}

fs::path default_act_log_dir(const fs::path& base) {
    return base / "Advanced Combat Tracker" / "FFXIVLogs";
}

std::vector<fs::path> act_log_candidates(const ActSearchRoots& roots) {
    std::vector<fs::path> out;
    if (roots.roaming) out.push_back(default_act_log_dir(*roots.roaming));
    if (roots.home) {
        for (const char* prefix : {".xlcore/wineprefix", ".steam/steam/steamapps/compatdata/39210/pfx",
                                   ".local/share/Steam/steamapps/compatdata/39210/pfx"})
            out.push_back(default_act_log_dir(*roots.home / prefix / kPrefixRoaming));
    }
    if (roots.wineprefix) out.push_back(default_act_log_dir(*roots.wineprefix / kPrefixRoaming));
    return out;
}

NewestLog newest_act_log(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return NoLog{};
        return fmt::format("read_dir {}: {}", path_text(folder), ec.message());
    }
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
        if (!is_network_log_name(entry.path().filename())) continue;
        auto time = entry.last_write_time(entry_ec);
        if (entry_ec) continue;
        if (!best || time > best_time) {
            best = entry.path();
            best_time = time;
        }
    }
    if (!best) return NoLog{};
    return *best;
}

std::optional<fs::path> resolve_act_log_dir(const GameSettings& settings, const ActSearchRoots& roots) {
    if (settings.act_log_dir && !unicode::trim_white_space(*settings.act_log_dir).empty()) return fs::path(*settings.act_log_dir);
    for (const fs::path& candidate : act_log_candidates(roots)) {
        if (std::holds_alternative<fs::path>(newest_act_log(candidate))) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_act_log_dir(const GameSettings& settings) {
    return resolve_act_log_dir(settings, act_search_roots_from_environment());
}

std::expected<void, std::string> tail_act_log(ActLogWatch& watch, GameContext& ctx, const fs::path& folder,
                                              PullTracker& tracker) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::unexpected(fmt::format("ACT log dir does not exist: {}", path_text(folder)));
    NewestLog newest = newest_act_log(folder);
    if (auto* err = std::get_if<std::string>(&newest)) return std::unexpected(*err);
    if (std::holds_alternative<NoLog>(newest)) return {};
    const fs::path& log = std::get<fs::path>(newest);

    std::int64_t now = ctx.host.now_ms();
    LineMode mode = LineMode::Track;
    std::size_t fresh_lines = 0;
    bool attached = false;
    if (!watch.path || *watch.path != log) {
        if (watch.path) {
            // ACT started a new file: what it wrote last to the old one still counts. The old file
            // may be gone already; then there is nothing more to read from it.
            // A file that shrank meanwhile holds nothing we can tell apart as new: leave it.
            fresh_lines = consume_lines(ctx, *watch.path, watch.offset, watch.skipping_line, tracker,
                                        LineMode::Track, now, Shrunk::Skip)
                              .value_or(0);
        }
        // Lines already in a log we attach to for the first time after start, or come back to,
        // were written before we looked: they tell us the zone, not pulls happening now.
        if (!watch.path || watch.seen.contains(log)) mode = LineMode::LearnZone;
        watch.path = log;
        watch.offset = 0;
        watch.skipping_line = false;
        watch.seen.insert(log);
        attached = true;
    }

    auto lines = consume_lines(ctx, log, watch.offset, watch.skipping_line, tracker, mode, now, Shrunk::ReadFromStart,
                               attached ? Start::NearTheEnd : Start::AtOffset);
    if (!lines) return std::unexpected(lines.error());
    // Only lines written since we looked show that ACT is writing now.
    if (mode == LineMode::Track) fresh_lines += *lines;
    if (fresh_lines > 0) ctx.runtime.mark_received();
    if (auto ev = check_pull_idle(tracker, now)) emit_segment_event(ctx.host, *ev);
    return {};
}

boost::asio::awaitable<bool> run_act_file_slice(GameContext& ctx, PullTracker& tracker) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    ActLogWatch& watch = ctx.log_watch;
    auto deadline = SteadyClock::now() + ctx.timings.file_slice;
    asio::steady_timer timer(executor);
    while (SteadyClock::now() < deadline) {
        timer.expires_after(ctx.timings.file_tick);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto folder = resolve_act_log_dir(ctx.host.settings());
        if (!folder) {
            watch.path.reset();
            watch.offset = 0;
            watch.skipping_line = false;
            continue;
        }
        auto result = tail_act_log(watch, ctx, *folder, tracker);
        if (result) {
            watch.last_error.reset();
        } else if (result.error() != watch.last_error) {
            ctx.host.report(fmt::format("[act-watcher] {}", result.error()));
            watch.last_error = result.error();
        }
    }
    co_return false;
}

}  // namespace lorvek::commands::game
