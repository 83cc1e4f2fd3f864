// A loopback HTTP/1.1 server that takes uploads: it reads each request body as it arrives (never
// holding it), hashes it, and for multipart bodies also hashes the one file part between its head and
// the closing boundary. Connections are kept open between requests. It can hold a body half-read
// (to cancel a transfer mid-way) or answer before reading the body (an early refusal).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lorvek::testing {

struct ReceivedUpload {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::uint64_t body_bytes = 0;
    std::string body_sha256;
    // Multipart: the file part's bytes and its head (the part's own headers); raw: the whole body.
    std::uint64_t part_bytes = 0;
    std::string part_sha256;
    std::string part_head;
    bool complete = false;  // the body was read to its Content-Length (and, multipart, its closing boundary)
    std::size_t connection = 0;  // which accepted connection carried it (1, 2, …)
};

class UploadSink {
public:
    struct Answer {
        int status = 200;
        std::string reason = "OK";
        std::string body = "{}";
        bool before_body = false;  // answer as soon as the head is read, then close
    };

    UploadSink();
    ~UploadSink();
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;

    std::string url(const std::string& path) const;
    void answer(Answer a);
    // Stops reading a body after this many bytes until release() (0: never holds).
    void hold_after(std::uint64_t bytes);
    void release();

    std::vector<ReceivedUpload> received() const;
    // Waits, bounded, until `count` requests have been answered.
    bool wait_for(std::size_t count, int timeout_ms = 30'000) const;
    std::size_t connections() const;

private:
    void accept_loop();
    void serve(int fd, std::size_t connection);

    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Answer answer_;
    std::uint64_t hold_after_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<ReceivedUpload> received_;
    std::size_t connections_ = 0;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace lorvek::testing
