#include "serve/media_server.hpp"

#include "core/descriptors.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sockets.hpp"
#include "serve/local_files.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lorvek::serve {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using core::runtime::Task;

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kAcceptBatch = 64;
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// A connection still waiting for its request. Anyone on this machine can connect (the port can be
// read in /proc/net/tcp), so these are held to a share of the descriptor limit, oldest cut first.
struct Waiting {
    tcp::socket::native_handle_type fd = -1;
    bool listed = true;
    std::list<std::shared_ptr<Waiting>>::iterator place;
};

struct Server {
    std::string token;
    std::string page_origin;
    std::function<bool(const std::filesystem::path&)> may_serve;
    std::string base;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::mutex mutex;
    std::list<std::shared_ptr<Waiting>> waiting;  // oldest first
};

Server& server() {
    static Server* s = new Server();  // outlives static destructors: connections may still end then
    return *s;
}

// Listed before its coroutine runs; once the cap is reached the oldest waiting one is shut down,
// which ends its read at once, and its coroutine closes it.
std::shared_ptr<Waiting> list_waiting(tcp::socket::native_handle_type fd) {
    Server& s = server();
    auto entry = std::make_shared<Waiting>();
    entry->fd = fd;
    std::lock_guard lock(s.mutex);
    while (!s.waiting.empty() && s.waiting.size() >= core::descriptors::listener_share()) {
        auto oldest = s.waiting.front();
        s.waiting.pop_front();
        oldest->listed = false;
        core::sockets::shut_down(oldest->fd);
    }
    entry->place = s.waiting.insert(s.waiting.end(), entry);
    return entry;
}

// Taken off the list before the socket can close, so a cut never reaches a reused descriptor.
void unlist_waiting(Waiting& entry) {
    Server& s = server();
    std::lock_guard lock(s.mutex);
    if (!entry.listed) return;
    s.waiting.erase(entry.place);
    entry.listed = false;
}

struct Unlister {
    std::shared_ptr<Waiting> entry;
    ~Unlister() { unlist_waiting(*entry); }
};

std::string status_line(int status) {
    switch (status) {
        case 200: return "HTTP/1.1 200 OK\r\n";
        case 206: return "HTTP/1.1 206 Partial Content\r\n";
        case 403: return "HTTP/1.1 403 Forbidden\r\n";
        case 404: return "HTTP/1.1 404 Not Found\r\n";
        case 405: return "HTTP/1.1 405 Method Not Allowed\r\n";
        case 416: return "HTTP/1.1 416 Range Not Satisfiable\r\n";
        default: return "HTTP/1.1 400 Bad Request\r\n";
    }
}

std::string common_headers() {
    return "Access-Control-Allow-Origin: " + server().page_origin +
           "\r\nAccess-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges"
           "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n";
}

Task<void> send_status(tcp::socket& socket, int status, std::string extra = {}) {
    const std::string text = status_line(status) + common_headers() + extra + "Content-Length: 0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
}

// One request per connection: the file's rules are the local-file scheme's, the path follows the
// run's secret so no other program on this machine can read through the port.
Task<void> serve(tcp::socket raw, std::shared_ptr<Waiting> entry) {
    try {
        // A client that connects and sends nothing does not hold its connection for ever.
        boost::beast::tcp_stream stream(std::move(raw));
        Unlister unlister{entry};  // declared after the stream: off the list before the socket closes
        stream.expires_after(std::chrono::seconds(30));
        boost::beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(16 * 1024);
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        unlist_waiting(*entry);
        stream.expires_never();
        tcp::socket socket = stream.release_socket();
        const auto& req = parser.get();
        if (req.method() == http::verb::options) {
            // The page's fetch with a Range header asks first.
            const std::string text = "HTTP/1.1 204 No Content\r\n" + common_headers() +
                                     "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Allow-Headers: Range\r\n"
                                     "Access-Control-Max-Age: 600\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
            co_return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) co_return co_await send_status(socket, 405);
        const std::string target(req.target());
        const std::string prefix = "/" + server().token + "/";
        if (target.rfind(prefix, 0) != 0) co_return co_await send_status(socket, 404);
        std::string path = target.substr(prefix.size() - 1);
        if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
        LocalFileTarget t = resolve_local_file(path, server().may_serve);
        if (t.status != 200) co_return co_await send_status(socket, t.status);

        std::string range_header;
        if (auto it = req.find(http::field::range); it != req.end()) range_header = std::string(it->value());
        const OpenedRange file = open_for_range(t, range_header);
        if (!file.fd) co_return co_await send_status(socket, 404);
        if (file.unsatisfiable)
            co_return co_await send_status(socket, 416, "Content-Range: bytes */" + std::to_string(file.size) + "\r\n");
        const std::optional<ByteRange>& range = file.range;
        const ByteRange r = range.value_or(ByteRange{0, file.size});

        std::string head = status_line(range ? 206 : 200) + common_headers() + "Content-Type: " + t.mime +
                           "\r\nContent-Length: " + std::to_string(r.length) + "\r\n";
        if (range)
            head += "Content-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                    "/" + std::to_string(file.size) + "\r\n";
        head += "\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        if (req.method() == http::verb::head) co_return;
        std::vector<char> chunk(kChunk);
        std::uint64_t offset = r.start, left = r.length;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            const auto n = core::io::read_at(file.fd.get(), std::span(chunk.data(), want), offset);
            if (!n || *n == 0) break;  // the file shrank: the client sees a short body
            co_await asio::async_write(socket, asio::buffer(chunk.data(), *n), asio::use_awaitable);
            offset += *n;
            left -= *n;
        }
    } catch (const std::exception&) {
        // The player dropped the connection (it does so on every seek): nothing to report.
    }
}

// Accepted through core::sockets so the connection is close-on-exec from its first moment: WebKit
// starts its helper processes from this process, and none of them may inherit a socket of ours.
Task<void> accept_loop(tcp::acceptor& acceptor) {
    asio::steady_timer pause(acceptor.get_executor());
    bool starved = false;
    for (;;) {
        boost::system::error_code ec;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        // The acceptor is closed when the program ends: the loop is done, not failed.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) throw boost::system::system_error(ec);
        // Everything waiting now (a bounded batch), then back to the wait.
        for (int i = 0; i < kAcceptBatch; ++i) {
            tcp::socket socket(acceptor.get_executor());
            if (const auto err = core::sockets::accept(acceptor, socket)) {
                if (err == asio::error::would_block || err == asio::error::try_again ||
                    err == asio::error::interrupted || err == asio::error::connection_aborted)
                    break;
                // Out of descriptors (or memory): the connection stays queued and the socket stays
                // readable, so waiting on it again at once would spin. Let the others finish first.
                if (core::descriptors::is_exhaustion(err.value()) && !starved)
                    core::log::target("lorvek_lib::shell")->warn("media server: out of descriptors; accepting again shortly");
                starved = true;
                pause.expires_after(kAcceptBackOff);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                break;
            }
            starved = false;
            auto entry = list_waiting(socket.native_handle());
            core::runtime::spawn_detached(serve(std::move(socket), std::move(entry)));
        }
    }
}

}  // namespace

std::string start_media_server(const std::string& token, std::string page_origin,
                               std::function<bool(const std::filesystem::path&)> may_serve) {
    Server& s = server();
    if (s.acceptor) return s.base;
    s.token = token;
    s.page_origin = std::move(page_origin);
    s.may_serve = std::move(may_serve);
    auto acceptor = std::make_unique<tcp::acceptor>(core::runtime::task_executor());
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    if (const auto ec = core::sockets::listen(*acceptor, loopback, false)) throw boost::system::system_error(ec, "listen");
    s.base = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/" + token + "/";
    s.acceptor = std::move(acceptor);
    core::runtime::spawn_detached(accept_loop(*s.acceptor));
    return s.base;
}

}  // namespace lorvek::serve
