/*
 * Follows ACT's log live over a websocket and turns its lines into segment events. A session
 * checks the address, connects within a time bound, subscribes, then feeds each log line it can
 * extract to the pull tracker while a timer checks the same tracker for idle pulls. Each step
 * leaves its error as text in one failure string; an empty one means a clean end. Whatever the
 * outcome, the session closes its socket and pauses before returning, so the caller can start the
 * next one at once.
 */
#include "commands/game/act_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/web_address.hpp"
#include "commands/game/game_context.hpp"
#include "core/unicode.hpp"

namespace lorvek::commands::game {
namespace unicode = core::unicode;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completions arrive as a tuple whose first item is the error code, so a network failure is a
// value to test, not an exception.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

bool has_non_space(std::string_view s) { return !unicode::trim_white_space(s).empty(); }

std::string_view strip_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

using WsStream = websocket::stream<beast::tcp_stream>;

// Whole seconds print as such and the rest in milliseconds: 3000 gives "3s", 1500 gives "1500ms".
std::string pause_text(Millis pause) {
    if (pause.count() % 1000 == 0) return fmt::format("{}s", pause.count() / 1000);
    return fmt::format("{}ms", pause.count());
}

// Resolves, connects and completes the handshake within one bound, so a dead or silent address
// never holds the supervisor. A watchdog cancels the resolver and closes the socket when the bound
// passes. Returns an empty text on success.
asio::awaitable<std::string> connect_ws(WsStream& ws, const WsAddress& addr, Millis bound) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    asio::steady_timer watchdog(executor, bound);
    bool timed_out = false;
    auto& socket = beast::get_lowest_layer(ws).socket();

    auto connect = [&]() -> asio::awaitable<std::string> {
        std::string result;
        auto [rec, results] = co_await resolver.async_resolve(addr.host, addr.port, use_nothrow);
        if (rec) {
            result = error_text(rec);
        } else {
            auto [cec, endpoint] =
                co_await beast::get_lowest_layer(ws).async_connect(results, use_nothrow);
            (void)endpoint;
            if (cec) {
                result = error_text(cec);
            } else {
                boost::system::error_code ignored;
                socket.set_option(asio::socket_base::keep_alive(true), ignored);
                // The resolver needs an IPv6 host bare, but the Host header needs it bracketed so
                // its colons stay apart from the port: "::1" and "10501" become "[::1]:10501".
                std::string host_header =
                    addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
                host_header += ":" + addr.port;
                auto [hec] = co_await ws.async_handshake(host_header, addr.target, use_nothrow);
                if (hec) result = error_text(hec);
            }
        }
        // Reached on failure as well as success. The caller waits for both coroutines, so without
        // this cancel even a quick connect would last the whole bound.
        watchdog.cancel();
        co_return result;
    };
    auto watch = [&]() -> asio::awaitable<void> {
        auto [ec] = co_await watchdog.async_wait(use_nothrow);
        // An error here means the timer was cancelled because the connect attempt finished first.
        if (ec) co_return;
        timed_out = true;
        // Either stage may be pending: the cancel ends a name lookup, the close below ends a
        // connect or handshake.
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    std::string result = co_await (connect() && watch());
    // Tested before the result, which after a timeout holds only the error caused by the cancel or
    // close.
    if (timed_out) co_return fmt::format("timed out after {}", pause_text(bound));
    co_return result;
}

}  // namespace

std::string effective_act_ws_url(const GameSettings& settings) {
    // A setting of nothing but white space counts as unset; any other is returned untrimmed.
    if (settings.act_ws_url && has_non_space(*settings.act_ws_url)) return *settings.act_ws_url;
    return std::string(kDefaultActWsUrl);
}

std::optional<std::string> parse_log_line_message(std::string_view message) {
    // With exceptions off, malformed JSON yields a discarded value, so a bad message is ignored
    // and the session goes on.
    nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto type = doc.find("type");
    if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "LogLine")
        return std::nullopt;
    // The raw text wins over the split fields. If it is present but empty once its line end is
    // gone, the message carries no line and the fields are not tried.
    auto raw = doc.find("rawLine");
    if (raw != doc.end() && raw->is_string()) {
        std::string_view line = strip_line_end(raw->get_ref<const std::string&>());
        if (line.empty()) return std::nullopt;
        return std::string(line);
    }
    auto fields = doc.find("line");
    if (fields == doc.end() || !fields->is_array() || fields->empty()) return std::nullopt;
    std::string joined;
    bool first = true;
    for (const auto& field : *fields) {
        if (!first) joined += '|';
        first = false;
        // A field that is not a string still keeps its column, so later positions do not shift:
        // ["21", 5, "x"] becomes "21||x".
        if (field.is_string()) joined += field.get_ref<const std::string&>();
    }
    return joined;
}

bool parse_ws_address(std::string_view url, WsAddress& out, std::string& error) {
    // Returns nothing to accept the scheme, or the error text to refuse it.
    const auto ws_only = [](const std::string& scheme) -> std::optional<std::string> {
        if (scheme == "ws") return std::nullopt;
        return scheme == "wss" ? "secure websocket (wss) is not supported" : fmt::format("unsupported scheme {}", scheme);
    };
    auto address = app::WebAddress::parse(url, "the address", ws_only, /*any_scheme=*/true);
    if (!address) {
        error = address.error();
        return false;
    }
    // ACT runs beside the game: a websocket anywhere else is not ACT.
    if (!address->loopback()) {
        error = fmt::format("ACT runs on this computer, so the address names localhost, 127.0.0.1 or [::1], not {}",
                            address->host());
        return false;
    }
    std::string host = address->host();
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    out = WsAddress{std::move(host), address->port().empty() ? "80" : address->port(), address->target()};
    return true;
}

asio::awaitable<bool> run_act_ws_session(GameContext& ctx, std::string url, PullTracker& tracker) {
    auto executor = co_await asio::this_coro::executor;
    std::string failure;

    WsAddress addr;
    std::string why;
    WsStream ws(executor);
    if (!parse_ws_address(url, addr, why)) {
        failure = fmt::format("connect {}: {}", url, why);
    } else if (std::string err = co_await connect_ws(ws, addr, ctx.timings.ws_connect_bound); !err.empty()) {
        failure = fmt::format("connect {}: {}", url, err);
    } else {
        // No handshake or idle limit from the stream itself: connect_ws has already bounded the
        // handshake, and a quiet log must not end the session.
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
        ws.text(true);
        auto [sec, sent] = co_await ws.async_write(asio::buffer(kActWsSubscribe), use_nothrow);
        (void)sent;
        if (sec) failure = fmt::format("subscribe: {}", error_text(sec));
    }

    if (failure.empty()) {
        // Messages and idle ticks run as two loops in this one coroutine's strand; the ticks stop
        // as soon as the reader ends.
        auto reader = [&]() -> asio::awaitable<std::string> {
            beast::flat_buffer buffer;
            for (;;) {
                auto [rec, n] = co_await ws.async_read(buffer, use_nothrow);
                (void)n;
                if (rec == websocket::error::closed || rec == asio::error::eof) co_return std::string();
                if (rec) co_return fmt::format("recv: {}", error_text(rec));
                if (ws.got_text()) {
                    // Counts any text message as received, even one that carries no log line.
                    ctx.runtime.mark_received();
                    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
                    if (auto line = parse_log_line_message(data)) {
                        if (auto ev = track_log_line(tracker, *line, ctx.host.now_ms()))
                            emit_segment_event(ctx.host, *ev);
                    }
                }
                // The text view points into this buffer, so it is emptied only after use;
                // otherwise the next message would be appended to this one.
                buffer.consume(buffer.size());
            }
        };
        auto ticker = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(executor);
            // The first check runs at once. Later ones step from the planned time, not from when
            // the last check ended, so delays do not add up.
            auto next = SteadyClock::now();
            for (;;) {
                timer.expires_at(next);
                co_await timer.async_wait(asio::use_awaitable);
                next += ctx.timings.ws_interval;
                if (auto ev = check_pull_idle(tracker, ctx.host.now_ms())) emit_segment_event(ctx.host, *ev);
            }
        };
        // Index 0 is the reader's result; its empty text after a normal close leaves the session
        // without a failure.
        auto outcome = co_await (reader() || ticker());
        if (outcome.index() == 0) failure = std::get<0>(outcome);
    }

    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();

    if (!failure.empty()) {
        ctx.host.report(fmt::format("[ingest/ffxiv] websocket unavailable ({}); retrying in {}", failure,
                                    pause_text(ctx.timings.ws_pause)));
    }
    // Also waited after a clean end, so a server that accepts and closes at once is not
    // reconnected to in a tight loop.
    asio::steady_timer pause(executor, ctx.timings.ws_pause);
    co_await pause.async_wait(asio::use_awaitable);
    co_return !failure.empty();
}

}  // namespace lorvek::commands::game
