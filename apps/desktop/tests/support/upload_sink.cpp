/*
 * Takes HTTP uploads on a loopback port and keeps a record of each request with its sizes and
 * hashes instead of its body. One thread accepts connections and gives each a thread of its own,
 * which reads requests in a loop, runs the body through the hashes, and records the request before
 * replying. The test sets the answer and the hold point and reads the records under one mutex; one
 * condition variable announces new records, a release and the shutdown. The answer and the hold
 * point are copied once a request's head has been read, so they must be set before that request is
 * sent.
 */
#include "support/upload_sink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace lorvek::testing {
namespace {

// Hashes data piece by piece in constant memory. hex() finalises the state, so it is called once,
// after the last add().
class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&st_); }
    void add(const char* p, std::size_t n) { crypto_hash_sha256_update(&st_, reinterpret_cast<const unsigned char*>(p), n); }
    std::string hex() {
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&st_, d);
        char out[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(out, sizeof out, d, sizeof d);
        return out;
    }

private:
    crypto_hash_sha256_state st_;
};

// Header names are case-insensitive, so they are stored in lower case for lookup. The cast matters
// because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has gone
// away into a failed call instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

UploadSink::UploadSink() {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("upload sink: cannot listen on loopback");
    // The address was zeroed, so bind got port 0 and the kernel chose a free one; this asks which.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket and the stop pipe from its first
    // step.
    acceptor_ = std::thread([this] { accept_loop(); });
}

UploadSink::~UploadSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutdown wakes a thread blocked in recv but leaves the descriptor open; serve closes it
        // itself on its way out.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    (void)!::write(stop_pipe_[1], "x", 1);
    // The acceptor is what adds to threads_, so it must have ended before that list is walked
    // without the lock.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string UploadSink::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

void UploadSink::answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
}

void UploadSink::hold_after(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    hold_after_ = bytes;
    // Clears an earlier release, or the new hold would let the body straight through.
    released_ = false;
}

void UploadSink::release() {
    {
        std::lock_guard lock(mutex_);
        // Stays set, so later requests are not held either until hold_after() is called again.
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<ReceivedUpload> UploadSink::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Counts records, those of bodies cut short included. A record is added just before its reply is
// sent, so the reply may still be on its way when this returns.
bool UploadSink::wait_for(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
}

std::size_t UploadSink::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void UploadSink::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before the listening socket, so a waiting connection is not taken once the
        // sink is stopping.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One lock covers the check, the registration and the thread's start: the destructor
        // either finds this descriptor in open_fds_ and shuts it down, or has set stopping_
        // already and the connection is dropped here.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        const std::size_t n = ++connections_;
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd, n] { serve(fd, n); });
    }
}

// Serves one connection until the client closes it, a body breaks off, an early answer is given or
// the sink stops. Bytes read past the end of one request stay in `buffered` and begin the next.
void UploadSink::serve(int fd, std::size_t connection) {
    std::string buffered;
    char chunk[1 << 16];
    const auto fill = [&]() -> bool {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffered.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        // The request head.
        std::size_t end;
        while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
            // A head that has not ended after 64 KiB closes the connection without a record.
            if (buffered.size() > 64 * 1024 || !fill()) goto done;
        }
        ReceivedUpload r;
        r.connection = connection;
        {
            const std::string head = buffered.substr(0, end);
            // Skips the four bytes of the blank line; what remains is the start of the body.
            buffered.erase(0, end + 4);
            std::size_t line_end = head.find("\r\n");
            const std::string first = head.substr(0, line_end);
            // For "PUT /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3
            // characters and the target the 2 from position 4, "/a".
            const auto s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
            r.method = first.substr(0, s1);
            r.target = first.substr(s1 + 1, s2 - s1 - 1);
            while (line_end != std::string::npos) {
                const std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
                const auto colon = line.find(':');
                // line_end has already moved on, so a line without a colon is skipped without
                // looping on it.
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                // A header that is repeated keeps its last value.
                r.headers[lower(line.substr(0, colon))] = value;
            }
        }
        Answer answer;
        std::uint64_t hold = 0;
        {
            std::lock_guard lock(mutex_);
            answer = answer_;
            hold = hold_after_;
        }
        const auto reply = [&](bool close) {
            const std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(answer.body.size()) + (close ? "\r\nConnection: close" : "") +
                                     "\r\n\r\n" + answer.body;
            return send_all(fd, text);
        };
        const auto record = [&] {
            {
                std::lock_guard lock(mutex_);
                received_.push_back(r);
            }
            changed_.notify_all();
        };
        // Recorded before the reply goes, so a client that has its reply finds the request here.
        if (answer.before_body) {
            record();
            // Tells the client to close: the body has not been read, and its bytes would otherwise
            // be taken for the next request's head.
            reply(true);
            ::shutdown(fd, SHUT_WR);
            // Drain what the client still sends, so its socket is not reset before it reads the reply.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            goto done;
        }
        const auto cl = r.headers.find("content-length");
        // A request without Content-Length counts as having no body.
        const std::uint64_t length = cl == r.headers.end() ? 0 : std::stoull(cl->second);
        std::string boundary;
        if (const auto ct = r.headers.find("content-type"); ct != r.headers.end()) {
            // An empty boundary marks a raw body from here on. "multipart/form-data; boundary=abc"
            // gives "abc", 9 being the length of "boundary=".
            if (const auto b = ct->second.find("boundary="); ct->second.rfind("multipart/", 0) == 0 && b != std::string::npos)
                boundary = ct->second.substr(b + 9);
        }
        // With the boundary "abc" this is 11 bytes: a line end, two dashes, abc, two dashes and a
        // line end.
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        Sha256 body_hash, part_hash;
        std::string part_head, held;
        bool in_head = !boundary.empty();
        std::uint64_t got = 0;
        // Takes the body in pieces of any size. body_hash gets all the bytes; for multipart,
        // part_hash gets only those between the part's head and the closing boundary.
        const auto take = [&](const char* p, std::size_t n) {
            body_hash.add(p, n);
            if (boundary.empty()) {
                part_hash.add(p, n);
                r.part_bytes += n;
                return;
            }
            std::string_view piece(p, n);
            if (in_head) {
                part_head.append(piece);
                // Searched in the collected text, not in the piece, because the blank line may be
                // split between two pieces.
                const auto at = part_head.find("\r\n\r\n");
                if (at == std::string::npos) return;
                held = part_head.substr(at + 4);
                part_head.resize(at);
                in_head = false;
            } else {
                held.append(piece);
            }
            // Keep back what could be the closing boundary.
            if (held.size() > tail.size()) {
                // With an 11-byte tail and 30 bytes held, 19 are surely content and are hashed;
                // the last 11 wait until more data or the end of the body shows what they are.
                const std::size_t out = held.size() - tail.size();
                part_hash.add(held.data(), out);
                r.part_bytes += out;
                held.erase(0, out);
            }
        };
        while (got < length) {
            if (hold && got >= hold) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return released_ || stopping_; });
                // The wait also ends for the shutdown; the upload is then dropped without a
                // record.
                if (stopping_) goto done;
                hold = 0;
            }
            // The client left in the middle of the body: got stays below length, so the request is
            // recorded as incomplete and gets no reply.
            if (buffered.empty() && !fill()) break;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), length - got));
            // Stops exactly at the hold point: with a hold at 1000 and 900 bytes taken, at most
            // 100 more are taken, even if more are buffered.
            if (hold) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(hold - got, 1)));
            take(buffered.data(), n);
            buffered.erase(0, n);
            got += n;
        }
        r.body_bytes = got;
        r.body_sha256 = body_hash.hex();
        r.part_sha256 = part_hash.hex();
        r.part_head = part_head;
        // For multipart the bytes still held must be exactly the closing boundary, so a body of
        // the right length with a wrong ending is not complete.
        r.complete = got == length && (boundary.empty() || (!in_head && held == tail));
        if (got < length) {
            record();
            goto done;
        }
        record();
        reply(false);
    }
done:
    // Closing and unregistering happen under one lock, or the destructor could shut down a number
    // that the system has since given to another file.
    std::lock_guard lock(mutex_);
    ::close(fd);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace lorvek::testing
