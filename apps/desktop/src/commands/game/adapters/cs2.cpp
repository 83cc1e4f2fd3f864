#include "commands/game/adapters/cs2.hpp"

#include <algorithm>
#include <array>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "commands/game/game_context.hpp"
#include "core/descriptors.hpp"
#include "core/sockets.hpp"

namespace lorvek::commands::game::adapters {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Connections waiting are taken this many at a time, then the wait lets the open ones be served.
constexpr int kDrainLimit = 64;
// The most a listen backlog holds (the kernel's default cap).
constexpr int kBacklogLimit = 4096;
// At most this many connections are read at once; one more closes the oldest, so idle or slow
// clients can never hold a real post off, nor take the descriptors the recorder needs.
std::size_t connection_cap() { return core::descriptors::listener_share(); }

}  // namespace

// The context, for connections that may outlive a slice (and, in tests, the context itself).
struct GsiLink {
    std::mutex mutex;
    GameContext* context = nullptr;
};

GsiState::~GsiState() {
    listen_socket.close();
    if (!link) return;
    std::lock_guard lock(link->mutex);
    link->context = nullptr;
}

namespace {

// One slice's acceptor (on the kept socket) and the connections it took, all used on one strand.
struct GsiListener {
    GsiListener(asio::any_io_executor executor, std::shared_ptr<GsiLink> l, GameTimings t)
        : strand(asio::make_strand(executor)), acceptor(strand), link(std::move(l)), timings(t) {}

    struct Connection {
        explicit Connection(asio::strand<asio::any_io_executor>& s) : socket(s) {}
        tcp::socket socket;
        std::list<std::shared_ptr<Connection>>::iterator place;
        bool listed = false;
        bool applies = true;  // false: answered, its body dropped
    };

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::shared_ptr<GsiLink> link;
    GameTimings timings;
    std::list<std::shared_ptr<Connection>> open;  // oldest first
};

void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void unlist(GsiListener& listener, GsiListener::Connection& conn) {
    if (!conn.listed) return;
    listener.open.erase(conn.place);
    conn.listed = false;
}

// Applies one body that was read whole, before the reply goes out, so a client that has its reply
// knows the body was taken.
void apply_body(GsiLink& link, const std::string& text) {
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) return;
    std::lock_guard lock(link.mutex);
    GameContext* ctx = link.context;
    if (!ctx) return;
    ctx->runtime.mark_received();
    std::optional<SegmentEvent> event;
    {
        std::lock_guard round_lock(ctx->gsi.mutex);
        event = gsi_round_step(ctx->gsi.round, body);
    }
    if (event) emit_segment_event(ctx->host, *event);
}

// Reads one request within the bound, applies its body and answers it. Runs on the strand.
asio::awaitable<void> serve_gsi_connection(std::shared_ptr<GsiListener> listener,
                                           std::shared_ptr<GsiListener::Connection> conn) {
    tcp::socket& socket = conn->socket;
    asio::steady_timer deadline(listener->strand, listener->timings.gsi_request_bound);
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
    if (!socket.is_open()) co_return;  // closed to make room for newer connections
    const bool ok = status == GsiRequestReader::Status::Complete && !expired;
    if (ok && conn->applies) apply_body(*listener->link, reader.body());

    // The reply is tiny; a client that will not take it is given the same bound and then dropped.
    asio::steady_timer write_bound(listener->strand, listener->timings.gsi_request_bound);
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
    unlist(*listener, *conn);
    close_socket(socket);
}

// Takes one connection that is waiting (close-on-exec from the start) and serves it alongside the
// others; at the cap the oldest open one is closed. Runs on the strand. False when none waited.
bool take_connection(const std::shared_ptr<GsiListener>& listener, boost::system::error_code& ec, bool applies = true) {
    auto conn = std::make_shared<GsiListener::Connection>(listener->strand);
    ec = core::sockets::accept(listener->acceptor, conn->socket);
    if (ec) return false;
    conn->applies = applies;
    if (listener->open.size() >= connection_cap()) {
        auto oldest = listener->open.front();
        unlist(*listener, *oldest);
        close_socket(oldest->socket);
    }
    conn->place = listener->open.insert(listener->open.end(), conn);
    conn->listed = true;
    asio::co_spawn(listener->strand, serve_gsi_connection(listener, conn), asio::detached);
    return true;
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
        // Close-on-exec from the start: no child process inherits the listening socket. The slice
        // re-binds every few seconds; a connection still in TIME_WAIT must not block it.
        const auto ec = core::sockets::listen(acceptor, entry.endpoint(), true);
        if (!ec) co_return std::string();
        last = ec;
    }
    co_return last.message();
}

}  // namespace

namespace {

asio::awaitable<bool> run_slice(GameContext& ctx, std::shared_ptr<GsiListener> listener) {
    GsiState& gsi = ctx.gsi;
    if (gsi.listen_socket.holds() && gsi.listen_address != ctx.gsi_address)
        gsi.listen_socket.close();  // moved to another address
    if (!gsi.listen_socket.holds()) {
        if (std::string err = co_await bind_listener(listener->acceptor, ctx.gsi_address); !err.empty()) {
            ctx.host.report(fmt::format("[ingest/cs2] cannot bind GSI listener on {}: {}", ctx.gsi_address, err));
            asio::steady_timer pause(listener->strand, ctx.timings.gsi_bind_retry);
            co_await pause.async_wait(use_nothrow);
            co_return true;
        }
        gsi.listen_address = ctx.gsi_address;
    } else if (gsi.listen_socket.restore(listener->acceptor)) {
        co_return true;
    } else if (gsi.left.exchange(false)) {
        // Something else ran since the last slice: what waits in the backlog was posted while
        // nobody listened for it. It is answered, and none of it becomes an event now.
        listener->acceptor.non_blocking(true);
        boost::system::error_code ec;
        for (int i = 0; i < kBacklogLimit && take_connection(listener, ec, false); ++i) {
        }
    }
    gsi.left = false;
    listener->acceptor.non_blocking(true);
    ctx.runtime.record_active_source(IngestSource::Gsi, false);
    auto deadline = SteadyClock::now() + ctx.timings.gsi_slice;
    asio::steady_timer timer(listener->strand);
    while (SteadyClock::now() < deadline) {
        timer.expires_at(deadline);
        co_await (listener->acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow) || timer.async_wait(use_nothrow));
        // Everything waiting now, then back to the wait: connections are served while more come.
        for (int i = 0; i < kDrainLimit; ++i) {
            boost::system::error_code ec;
            if (take_connection(listener, ec)) continue;
            if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
                break;
            // Out of descriptors or a similar fault: do not spin on it until the deadline.
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(use_nothrow);
            break;
        }
    }
    // The socket is kept, still listening, for the next slice.
    gsi.listen_socket.keep(listener->acceptor);
    co_return false;
}

}  // namespace

asio::awaitable<bool> run_cs2_gsi(GameContext& ctx, IngestSource source) {
    if (source != IngestSource::Gsi) co_return true;
    if (!ctx.gsi.link) {
        ctx.gsi.link = std::make_shared<GsiLink>();
        ctx.gsi.link->context = &ctx;
    }
    auto listener = std::make_shared<GsiListener>(co_await asio::this_coro::executor, ctx.gsi.link, ctx.timings);
    co_return co_await asio::co_spawn(listener->strand, run_slice(ctx, listener), asio::use_awaitable);
}

}  // namespace lorvek::commands::game::adapters
