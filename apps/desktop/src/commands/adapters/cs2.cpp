/*
 * Listens on a TCP address for HTTP requests that carry game state as JSON and turns them into
 * round start and round end events. run_cs2_gsi binds the address for one time slice and serves
 * connections one after another. Each connection is read through its own GsiRequestReader,
 * answered and closed, and only then is its body parsed. gsi_round_step compares that body with
 * the round state in ctx.gsi, which carries over from one connection to the next and is changed
 * here under its mutex. The resulting event is emitted once the lock is released.
 */
#include "commands/adapters/cs2.hpp"

#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "commands/game_context.hpp"
#include "core/unicode.hpp"

namespace lorvek::game {
namespace unicode = core::unicode;
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// With this token an operation hands back its error code as the first element of a tuple instead
// of throwing, so every caller below has to look at it or drop it on purpose.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// After the slice's deadline, at most this many connections already waiting are still served.
constexpr int kDrainLimit = 64;

// Walks down one key at a time and gives nullptr as soon as a level is not an object or lacks the
// key. The result points into `doc` and lives no longer than it does; a key holding JSON null
// still gives a node.
const nlohmann::json* at_path(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    const nlohmann::json* node = &doc;
    for (const char* key : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

const std::string* string_at(const nlohmann::json& doc, std::initializer_list<const char*> keys) {
    const nlohmann::json* node = at_path(doc, keys);
    return node && node->is_string() ? &node->get_ref<const std::string&>() : nullptr;
}

// Folds only A to Z, independent of locale; any other byte has to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Calls `fn(name, value)` for each "name: value" line of a header block, both trimmed.
template <typename Fn>
void for_each_header(std::string_view headers, Fn&& fn) {
    while (!headers.empty()) {
        std::size_t nl = headers.find('\n');
        std::string_view line = headers.substr(0, nl);
        headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (fn(unicode::trim_white_space(line.substr(0, colon)), unicode::trim_white_space(line.substr(colon + 1)))) return;
    }
}

// Takes one leading plus and then digits to the very end: "+12" gives 12, while "12x", "-1", an
// empty text and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

}  // namespace

// Reports changes of phase, not phases: a second "live" body within a round, or "over" followed by
// "freezetime", yields one event only. Map name and team are stored before the phase is looked at,
// so a body without a phase still updates them, and a body that omits them leaves the last known
// values in place.
std::optional<SegmentEvent> gsi_round_step(GsiRound& round, const nlohmann::json& body) {
    if (const std::string* map = string_at(body, {"map", "name"})) round.map_name = *map;
    if (const std::string* team = string_at(body, {"player", "team"})) round.team = *team;
    const std::string* phase = string_at(body, {"round", "phase"});
    if (!phase) return std::nullopt;
    if (!round.in_round && *phase == "live") {
        round.in_round = true;
        round.round_index.reset();
        const nlohmann::json* n = at_path(body, {"map", "round"});
        // An unsigned value above INT64_MAX would not fit the signed read below, so it leaves the
        // index unset, as does a missing or non-integer one.
        if (n && n->is_number_integer() &&
            (n->is_number_unsigned() ? n->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true)) {
            // Adds one in unsigned arithmetic, where wrapping is defined: map.round 0 becomes
            // index 1, and 2147483647 wraps to the lowest int32 rather than overflowing a signed
            // type.
            auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n->get<std::int64_t>()));
            round.round_index = static_cast<std::int32_t>(low + 1u);
        }
        return SegmentStarted{std::nullopt, round.map_name};
    }
    if (round.in_round && (*phase == "over" || *phase == "freezetime")) {
        round.in_round = false;
        std::optional<std::int32_t> index = round.round_index;
        round.round_index.reset();
        std::optional<std::string> outcome;
        const std::string* winner = string_at(body, {"round", "win_team"});
        // Without a winner or a known team the outcome stays empty rather than counting as a loss.
        // A win_team of "CT" against a stored "ct" is a win.
        if (winner && round.team) outcome = ascii_iequal(*winner, *round.team) ? "win" : "loss";
        return SegmentEnded{std::nullopt, round.map_name, outcome, index};
    }
    return std::nullopt;
}

// The first Content-Length that parses decides; one that does not is passed over, and with none
// left the length is 0, which makes the request complete without a body.
std::uint64_t gsi_content_length(std::string_view headers) {
    std::uint64_t length = 0;
    for_each_header(headers, [&](std::string_view name, std::string_view value) {
        if (!ascii_iequal(name, "content-length")) return false;
        auto n = parse_length(value);
        if (!n) return false;
        length = *n;
        return true;
    });
    return length;
}

// Browsers add an Origin header to the POST requests of web pages, so a request with one is turned
// down in take_headers.
bool gsi_has_origin(std::string_view headers) {
    bool found = false;
    for_each_header(headers, [&](std::string_view name, std::string_view) {
        found = ascii_iequal(name, "origin");
        return found;
    });
    return found;
}

// `header_end` is the offset just past the blank line, so whatever follows it in the buffer is
// already the start of the body.
GsiRequestReader::Status GsiRequestReader::take_headers(std::size_t header_end) {
    std::string_view headers(buffer_.data(), header_end);
    if (!unicode::is_valid_utf8(headers) || gsi_has_origin(headers)) return status_ = Status::Failed;
    length_ = gsi_content_length(headers);
    // Checked before the length is narrowed to size_t or used to size the body.
    if (length_ > kGsiBodyLimit) return status_ = Status::Failed;
    have_headers_ = true;
    // Bytes beyond the announced length are dropped here, and likewise in feed, so the body never
    // grows past `length_`.
    body_ = buffer_.substr(header_end, static_cast<std::size_t>(length_));
    buffer_.clear();
    buffer_.shrink_to_fit();
    return status_ = body_.size() >= length_ ? Status::Complete : Status::NeedMore;
}

// Once the status is Complete or Failed it is final, and further chunks are ignored.
GsiRequestReader::Status GsiRequestReader::feed(std::string_view chunk) {
    if (status_ != Status::NeedMore) return status_;
    if (have_headers_) {
        // The subtraction cannot go below zero: NeedMore with the headers read means the body is
        // still shorter than `length_`.
        body_.append(chunk.substr(0, static_cast<std::size_t>(length_ - body_.size())));
        return status_ = body_.size() >= length_ ? Status::Complete : Status::NeedMore;
    }
    // The blank line may be split between chunks, so the search steps back three bytes: with 10
    // bytes held it starts at 7 and finds an end whose last "\n" has only now arrived.
    std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(chunk);
    std::size_t end = buffer_.size() >= 4 ? buffer_.find("\r\n\r\n", from) : std::string::npos;
    if (end != std::string::npos) return take_headers(end + 4);
    if (buffer_.size() > kGsiHeaderLimit) return status_ = Status::Failed;
    return status_;
}

GsiRequestReader::Status GsiRequestReader::finish() {
    if (status_ != Status::NeedMore) return status_;
    // A body cut short by the client closing is still served; a missing header end is not.
    return status_ = have_headers_ ? Status::Complete : Status::Failed;
}

namespace {

// Reads one request within the bound, answers it, and applies its body.
asio::awaitable<void> serve_gsi_connection(GameContext& ctx, tcp::socket socket) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, ctx.timings.gsi_request_bound);
    bool expired = false;
    GsiRequestReader reader;
    std::array<char, 4096> chunk;

    // Runs beside `watch` under &&, which waits for both, so each side has to wake the other: this
    // one cancels the timer when done, and `watch` cancels the socket when time runs out.
    auto read_all = [&]() -> asio::awaitable<GsiRequestReader::Status> {
        auto status = GsiRequestReader::Status::NeedMore;
        while (status == GsiRequestReader::Status::NeedMore) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
            // Bytes are fed before the error is looked at, so data delivered together with an
            // error still counts.
            if (n > 0) status = reader.feed(std::string_view(chunk.data(), n));
            if (status != GsiRequestReader::Status::NeedMore) break;
            if (ec == asio::error::eof) status = reader.finish();
            else if (ec) status = GsiRequestReader::Status::Failed;
        }
        deadline.cancel();
        co_return status;
    };
    auto watch = [&]() -> asio::awaitable<void> {
        auto [ec] = co_await deadline.async_wait(use_nothrow);
        if (ec) co_return;
        // Noted separately from the read's status, because a read may complete just as the timer
        // fires; such a request is answered as bad.
        expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    };
    auto status = co_await (read_all() && watch());
    bool ok = status == GsiRequestReader::Status::Complete && !expired;

    // The reply is tiny; a client that will not take it is given the same bound and then dropped.
    asio::steady_timer write_bound(executor, ctx.timings.gsi_request_bound);
    auto write_reply = [&]() -> asio::awaitable<void> {
        std::string_view reply = ok ? kGsiReplyOk : kGsiReplyBad;
        co_await asio::async_write(socket, asio::buffer(reply.data(), reply.size()), use_nothrow);
        write_bound.cancel();
    };
    auto watch_write = [&]() -> asio::awaitable<void> {
        auto [ec] = co_await write_bound.async_wait(use_nothrow);
        if (!ec) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    };
    co_await (write_reply() && watch_write());
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (!ok) co_return;

    // The reply has already gone out, so a body that is not JSON was still answered with the good
    // reply; it merely changes nothing here.
    nlohmann::json body = nlohmann::json::parse(reader.body(), nullptr, false);
    if (body.is_discarded()) co_return;
    ctx.runtime.mark_received();
    std::optional<SegmentEvent> event;
    {
        // The lock covers the state change alone and is not held across a co_await or while the
        // event is emitted.
        std::lock_guard lock(ctx.gsi.mutex);
        event = gsi_round_step(ctx.gsi.round, body);
    }
    if (event) emit_segment_event(ctx.host, *event);
}

bool split_address(std::string_view address, std::string& host, std::string& port) {
    // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:3000" gives host
    // "::1" and port "3000".
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

// Returns an empty string once `acceptor` is listening, otherwise the error text. Host and port
// must be numeric, so no name lookup takes place.
asio::awaitable<std::string> bind_listener(tcp::acceptor& acceptor, const std::string& address) {
    auto executor = co_await asio::this_coro::executor;
    std::string host, port;
    if (!split_address(address, host, port)) co_return "invalid listen address";
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(
        host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, use_nothrow);
    if (rec) co_return rec.message();
    // Reported when the resolver gives no entries; otherwise the last failed entry's error
    // replaces it.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        // The slice re-binds every few seconds; a connection still in TIME_WAIT must not block it.
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) co_return std::string();
        last = ec;
        boost::system::error_code ignored;
        // The acceptor has to be closed before the next entry can open it again.
        acceptor.close(ignored);
    }
    co_return last.message();
}

}  // namespace

// Gives false after a slice has run, and true when the source is another one or the bind failed.
asio::awaitable<bool> run_cs2_gsi(GameContext& ctx, IngestSource source) {
    if (source != IngestSource::Gsi) co_return true;
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    if (std::string err = co_await bind_listener(acceptor, ctx.gsi_address); !err.empty()) {
        ctx.host.report(fmt::format("[ingest/cs2] cannot bind GSI listener on {}: {}", ctx.gsi_address, err));
        asio::steady_timer pause(executor, ctx.timings.gsi_bind_retry);
        // Waiting here keeps a caller that tries again at once from spinning on an address that
        // stays taken.
        co_await pause.async_wait(use_nothrow);
        co_return true;
    }
    ctx.runtime.record_active_source(IngestSource::Gsi, false);
    // The accept below runs synchronously; without this it would block the thread whenever no
    // connection is waiting.
    acceptor.non_blocking(true);
    auto deadline = SteadyClock::now() + ctx.timings.gsi_slice;
    int drained = 0;
    asio::steady_timer timer(executor);
    for (;;) {
        bool past = SteadyClock::now() >= deadline;
        if (!past) {
            timer.expires_at(deadline);
            // Whichever finishes first cancels the other, so the loop wakes for a connection or at
            // the deadline. Past the deadline this wait is skipped and only the backlog is worked
            // off.
            co_await (acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow) ||
                      timer.async_wait(use_nothrow));
            past = SteadyClock::now() >= deadline;
        }
        boost::system::error_code ec;
        tcp::socket socket(executor);
        acceptor.accept(socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Nothing left to accept: past the deadline this ends the slice, before it the wait
            // starts over.
            if (past) break;
            continue;
        }
        // The 65th connection accepted after the deadline ends the slice and is closed unanswered
        // as its socket goes out of scope.
        if (past && ++drained > kDrainLimit) break;
        if (ec) {
            if (past) break;
            continue;
        }
        co_await serve_gsi_connection(ctx, std::move(socket));
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return false;
}

}  // namespace lorvek::game
