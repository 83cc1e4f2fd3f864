// The download: https fetches through libcurl with the certificate checked, the file's size bounded,
// and the signature checked on what arrived (the digest taken while it arrives).
#include "update/updater.hpp"

#include "app/curl_easy.hpp"
#include "update/minisign.hpp"

#include "core/errno_text.hpp"
#include "core/file_io.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace lorvek::update {
namespace {

app::CurlHandle prepare(const std::string& url, const FetchOptions& options, char* error_buffer) {
    if (url.rfind("https://", 0) != 0) throw UpdateError("Update addresses must use https: " + url);
    app::CurlHandle h = app::new_curl_handle();
    if (!h) throw UpdateError("Could not start a network transfer");
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // libcurl follows redirects by itself, so the prefix check above does not see their targets;
    // this keeps each hop on https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // There is no limit on the total time. A transfer is dropped once it stays below 1 byte per
    // second for timeout_s seconds, so a slow but moving download of a large file can still
    // finish.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.timeout_s);
    // An HTTP status of 400 or more becomes a failed transfer, so a server's error page is not
    // taken for a manifest or an update.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Lorvek updater");
    // Larger reads: fewer write callbacks (and progress events) per file.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    if (!options.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca_file.c_str());
    return h;
}

void perform(CURL* c, const char* error_buffer, const std::string& url) {
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return;
    // The buffer's first byte stays zero when libcurl had no detail to give; the generic text for
    // the code is used then.
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw UpdateError("Could not download " + url + ": " + detail);
}

}  // namespace

std::string fetch_text(const std::string& url, const FetchOptions& options) {
    // Declared before the handle so that it is destroyed after it, since the handle points into
    // it.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto h = prepare(url, options, error_buffer);
    std::string body;
    // The plus turns the captureless lambda into a plain function pointer, which a variadic C call
    // can take; a closure object it could not.
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* out = static_cast<std::string*>(u);
        // The test runs before the append, so body never exceeds 8,388,608 bytes. Returning less
        // than was offered makes libcurl abort, and perform then throws.
        if (out->size() + s * n > (8u << 20)) return 0;  // a manifest is small
        out->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    perform(h.get(), error_buffer, url);
    return body;
}

namespace {

// fetch_file with `tap` (when set) seeing every byte as it is written.
void fetch_to_file(const std::string& url, const fs::path& out, const FetchOptions& options,
                   const std::function<void(std::int64_t)>& started, const std::function<void(std::size_t)>& chunk,
                   const std::function<void(const char*, std::size_t)>& tap) {
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto h = prepare(url, options, error_buffer);
    // What the write callback needs, reached through its void pointer. The descriptor, handle and
    // functions are borrowed, which holds because the transfer runs entirely inside fetch_to_file.
    struct Sink {
        int fd;
        CURL* c;
        bool announced = false;
        const std::function<void(std::int64_t)>* started;
        const std::function<void(std::size_t)>* chunk;
        const std::function<void(const char*, std::size_t)>* tap;
        std::uint64_t max_bytes = kMaxUpdateBytes;
        std::uint64_t received = 0;
        bool too_big = false;
    };
    // 0666 less the umask, as for any new file; replace_file gives it the program's mode.
    auto file = core::io::open(out, {.access = core::io::Access::write_new, .permissions = 0666});
    if (!file) throw UpdateError("Could not write the update beside the program: " + core::errno_text(file.error()));
    // The values are matched by position, so the order of Sink's fields matters. received and
    // too_big keep their defaults.
    Sink sink{file->get(), h.get(), false, &started, &chunk, &tap, options.max_bytes};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* k = static_cast<Sink*>(u);
        // Announced at the first body bytes, when the response headers are in and the length can
        // be known.
        if (!k->announced) {
            k->announced = true;
            curl_off_t len = -1;
            curl_easy_getinfo(k->c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
            // A declared length over the limit stops the transfer with nothing written. Testing
            // len > 0 first matters: -1, for an unknown length, would turn into a huge number in
            // the cast.
            if (len > 0 && static_cast<std::uint64_t>(len) > k->max_bytes) {
                k->too_big = true;
                return 0;
            }
            (*k->started)(len);
        }
        // The bytes are counted as well, since a response may declare no length. With a limit of
        // 1000 and 900 received, a piece of 200 makes 1100 and is refused before the write, so the
        // file stays at 900.
        k->received += s * n;
        if (k->received > k->max_bytes) {
            k->too_big = true;
            return 0;
        }
        if (!core::io::write_all(k->fd, std::string_view(p, s * n))) return 0;
        if (*k->tap) (*k->tap)(p, s * n);
        (*k->chunk)(s * n);
        return s * n;
    });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    try {
        perform(h.get(), error_buffer, url);
    } catch (...) {
        file->reset();
        // libcurl reports just a write error when the callback returns 0; the flag tells the size
        // limit from a failed write, which keeps its own message.
        if (sink.too_big)
            throw UpdateError("Stopped the update's download: it is larger than the " + std::to_string(options.max_bytes) +
                              " bytes a release may have");
        throw;
    }
    // An empty body may bring no write callback at all, so started is called here to keep its one
    // call per successful transfer.
    if (!sink.announced) started(0);
    // Reaching the disk matters only once the file replaces the program: replace_file syncs it then.
    if (!core::io::close(std::move(*file))) throw UpdateError("Could not write the update beside the program");
}

// BLAKE2b-512 of a byte stream, taken on a thread of its own so the digest keeps pace with the transfer
// instead of slowing the thread that receives it. At most kQueued blocks wait (bounded memory).
class BackgroundDigest {
public:
    // The hash state must be ready before the thread starts, as run() updates it without a lock.
    BackgroundDigest() {
        crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
        block_.reserve(kBlock);
        worker_ = std::thread([this] { run(); });
    }
    // Covers a transfer that threw before finish(): destroying a thread that is still joinable
    // would end the program.
    ~BackgroundDigest() { stop(); }
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Runs on the receiving thread, which alone touches block_, so no lock is taken. Two pieces of
    // 600 KiB go over as one block of 1200 KiB.
    void add(const char* p, std::size_t n) {
        block_.append(p, n);
        if (block_.size() >= kBlock) hand_over();
    }
    // The order matters: the last partial block is queued, the worker drains the queue and is
    // joined, and then the state is read. Call it once, with no add() after it, because no worker
    // is left to take blocks.
    Digest finish() {
        hand_over();
        stop();
        Digest d{};
        crypto_generichash_final(&state_, d.data(), d.size());
        return d;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20, kQueued = 8;

    void hand_over() {
        if (block_.empty()) return;
        std::unique_lock lock(mutex_);
        // With 8 blocks waiting, the receiving thread sleeps here, which slows the transfer
        // instead of using more memory.
        room_.wait(lock, [&] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(block_));
        block_ = std::string();
        block_.reserve(kBlock);
        ready_.notify_one();
    }
    void run() {
        for (;;) {
            std::string b;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                // Empty at this point means done_ is set. Testing the queue rather than done_ lets
                // blocks queued before stop() still be hashed.
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            // Hashed outside the lock so that the receiver can queue meanwhile. One worker and a
            // first-in, first-out queue keep the bytes in order.
            crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(b.data()), b.size());
        }
    }
    // Runs twice on the normal path, from finish() and from the destructor; the joinable() test
    // makes the second call do nothing.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

    crypto_generichash_state state_;  // the worker's alone until it is joined
    std::string block_;
    std::deque<std::string> queue_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    bool done_ = false;
    std::thread worker_;
};

}  // namespace

void fetch_file(const std::string& url, const fs::path& out, const FetchOptions& options,
                const std::function<void(std::int64_t)>& started, const std::function<void(std::size_t)>& chunk) {
    fetch_to_file(url, out, options, started, chunk, {});
}

void download_verified(const Release& release, const fs::path& staged, const FetchOptions& options,
                       std::string_view pubkey, const std::function<void(std::int64_t)>& started,
                       const std::function<void(std::size_t)>& chunk) {
    try {
        // Nothing is fetched for a release whose signature does not name its version.
        verify_release_binding(release, pubkey);
        const MinisignCheck check = parse_minisign(release.signature, pubkey);
        FetchOptions bounded = options;
        // The manifest's size can lower the limit but not raise it: with a limit of 500 and a size
        // of 80 the download stops above 80, while a size of 900 leaves 500.
        if (release.size) bounded.max_bytes = std::min(bounded.max_bytes, *release.size);
        // A signature that is not prehashed covers the file's own bytes, not a digest, so the file
        // is read back once it is complete.
        if (!check.prehashed) {
            fetch_file(release.url, staged, bounded, started, chunk);
            return check_file(check, staged);
        }
        // The digest is taken while the bytes arrive, so checking costs no second pass over the file.
        BackgroundDigest digest;
        fetch_to_file(release.url, staged, bounded, started, chunk,
                      [&digest](const char* p, std::size_t n) { digest.add(p, n); });
        const Digest d = digest.finish();
        check_minisign(check, d.data(), d.size());
    } catch (...) {
        std::error_code ec;
        // The error_code form does not throw, so a staged file that was never created cannot
        // replace the error being reported.
        fs::remove(staged, ec);
        throw;
    }
}

}  // namespace lorvek::update
