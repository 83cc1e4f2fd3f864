/*
 * Keeps one process-wide atomic total of reply bytes held but not yet released: try_hold raises it
 * within the bound, and release must later lower it by the same size.
 */
#include "ipc/byte_replies.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

namespace lorvek::ipc::byte_replies {
namespace {
std::atomic<std::uint64_t> waiting{0};
}

std::uint64_t unfetched() { return waiting.load(); }

bool try_hold(std::uint64_t size) {
    std::uint64_t now = waiting.load();
    // A failed exchange reloads `now`, so the bound is checked again against the new total. With
    // 100 MiB waiting, 28 MiB more fits and 29 MiB does not.
    do {
        if (now != 0 && now + size > kUnfetchedLimit) return false;
    } while (!waiting.compare_exchange_weak(now, now + size));
    return true;
}

void release(std::uint64_t size) { waiting.fetch_sub(size); }

void release_after_lifetime(const boost::asio::any_io_executor& executor, std::uint64_t size) {
    // The handler's copy of the pointer keeps the timer alive; without it the timer would be
    // destroyed on return, cancelling the wait and releasing at once.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, kUnfetchedLifetime);
    // Released even when the timer is cancelled as the runtime shuts down.
    timer->async_wait([timer, size](const boost::system::error_code&) { release(size); });
}

std::string over_limit_text() {
    return fmt::format("Refused: {} MiB of earlier file reads have not been fetched by the page yet (at most {} MiB "
                       "may wait); try again when they are",
                       unfetched() / (1024 * 1024), kUnfetchedLimit / (1024 * 1024));
}

}  // namespace lorvek::ipc::byte_replies
