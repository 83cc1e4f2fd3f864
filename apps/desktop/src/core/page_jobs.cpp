/*
 * Hands out a limited number of job slots to coroutines in arrival order, and words the refusals.
 * A call takes a free slot at once, joins the line, or is refused when the line is full. Waiting
 * calls poll on a timer, and a mutex guards the count and the line they share.
 */
#include "core/page_jobs.hpp"

#include <chrono>
#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lorvek::core::runtime {

std::string JobSlots::refusal() const {
    return fmt::format("Too many {} at once ({} already running); try again when one has finished", what_, limit_);
}

namespace {

// How often a call in line looks whether its turn has come.
constexpr auto kTurnCheck = std::chrono::milliseconds(20);

}  // namespace

Task<std::expected<QueuedJobSlots::Ticket, std::string>> QueuedJobSlots::take() {
    using Result = std::expected<Ticket, std::string>;
    // UINT64_MAX will mark a slot already taken and 0 a full line; queued ids count up from 1.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (line_.empty() && used_ < limit_) {
            ++used_;
            id = UINT64_MAX;
        } else if (line_.size() >= max_waiting_) {
            id = 0;
        } else {
            id = ++next_id_;
            line_.push_back(id);
        }
    }
    if (id == UINT64_MAX) co_return Result(Ticket(this));
    if (id == 0)
        co_return Result(std::unexpected(fmt::format("Too many {} waiting ({} already in line); try again when one has finished", what_, max_waiting_)));
    // Leaves the line however the wait ends, so the calls behind it are not held up.
    struct InLine {
        QueuedJobSlots* slots;
        std::uint64_t id;
        bool served = false;
        ~InLine() {
            if (served) return;
            std::lock_guard lock(slots->mutex_);
            slots->line_.remove(id);
        }
    } in_line{this, id};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // With limit 2 and ids 1 and 2 in line, a release drops used_ to 1; id 1 brings it
            // back to 2, and id 2, now in front, keeps waiting.
            if (line_.front() == id && used_ < limit_) {
                line_.pop_front();
                ++used_;
                in_line.served = true;
                break;
            }
        }
        timer.expires_after(kTurnCheck);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Result(Ticket(this));
}

void QueuedJobSlots::release() {
    std::lock_guard lock(mutex_);
    // Wakes nobody: the call in front sees the lower count at its next timer check.
    if (used_ > 0) --used_;
}

std::size_t QueuedJobSlots::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t QueuedJobSlots::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

}  // namespace lorvek::core::runtime
