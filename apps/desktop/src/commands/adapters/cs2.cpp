#include "commands/adapters/cs2.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "commands/game_context.hpp"

namespace lorvek::game {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// After the slice's deadline, at most this many connections already waiting are still served.
constexpr int kDrainLimit = 64;

// Reads one request within the bound, answers it, and applies its body.
asio::awaitable<void> serve_gsi_connection(GameContext& ctx, tcp::socket socket) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, ctx.timings.gsi_request_bound);
    bool expired = false;
    GsiRequestReader reader;
    std::array<char, 4096> chunk;

    auto read_all = [&]() -> asio::awaitable<GsiRequestReader::Status> {
        auto status = GsiRequestReader::Status::NeedMore;
        while (status == GsiRequestReader::Status::NeedMore) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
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

    nlohmann::json body = nlohmann::json::parse(reader.body(), nullptr, false);
    if (body.is_discarded()) co_return;
    ctx.runtime.mark_received();
    std::optional<SegmentEvent> event;
    {
        std::lock_guard lock(ctx.gsi.mutex);
        event = gsi_round_step(ctx.gsi.round, body);
    }
    if (event) emit_segment_event(ctx.host, *event);
}

bool split_address(std::string_view address, std::string& host, std::string& port) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

asio::awaitable<std::string> bind_listener(tcp::acceptor& acceptor, const std::string& address) {
    auto executor = co_await asio::this_coro::executor;
    std::string host, port;
    if (!split_address(address, host, port)) co_return "invalid listen address";
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(
        host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, use_nothrow);
    if (rec) co_return rec.message();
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
        acceptor.close(ignored);
    }
    co_return last.message();
}

}  // namespace

asio::awaitable<bool> run_cs2_gsi(GameContext& ctx, IngestSource source) {
    if (source != IngestSource::Gsi) co_return true;
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    if (std::string err = co_await bind_listener(acceptor, ctx.gsi_address); !err.empty()) {
        ctx.host.report(fmt::format("[ingest/cs2] cannot bind GSI listener on {}: {}", ctx.gsi_address, err));
        asio::steady_timer pause(executor, ctx.timings.gsi_bind_retry);
        co_await pause.async_wait(use_nothrow);
        co_return true;
    }
    ctx.runtime.record_active_source(IngestSource::Gsi, false);
    acceptor.non_blocking(true);
    auto deadline = SteadyClock::now() + ctx.timings.gsi_slice;
    int drained = 0;
    asio::steady_timer timer(executor);
    for (;;) {
        bool past = SteadyClock::now() >= deadline;
        if (!past) {
            timer.expires_at(deadline);
            co_await (acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow) ||
                      timer.async_wait(use_nothrow));
            past = SteadyClock::now() >= deadline;
        }
        boost::system::error_code ec;
        tcp::socket socket(executor);
        acceptor.accept(socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (past) break;
            continue;
        }
        if (past && ++drained > kDrainLimit) break;
        if (ec) {
            if (past) break;
            // Out of descriptors or a similar fault: do not spin on it until the deadline.
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(use_nothrow);
            continue;
        }
        co_await serve_gsi_connection(ctx, std::move(socket));
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return false;
}

}  // namespace lorvek::game
