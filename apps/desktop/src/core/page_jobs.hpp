// The page's share of the blocking pool. Each kind of page work has a fixed number of slots, all of
// them together well under the pool's 32 threads, so the page can never fill the pool that
// recording's own background work (finishing, setting aside) runs on. A call past its kind's bound
// is refused at once with a text that says so; it never waits behind the ones that hold the slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace lorvek::core::runtime {

class JobSlots {
public:
    // `what` names the work in the refusal: "exports and conversions".
    constexpr JobSlots(std::string_view what, std::size_t limit) : what_(what), limit_(limit) {}
    JobSlots(const JobSlots&) = delete;
    JobSlots& operator=(const JobSlots&) = delete;

    // One slot while it lives; empty when every slot was taken.
    class Ticket {
    public:
        Ticket() = default;
        explicit Ticket(JobSlots* owner) : owner_(owner) {}
        Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        ~Ticket() { release(); }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        void release() {
            if (owner_) owner_->used_.fetch_sub(1);
            owner_ = nullptr;
        }
        JobSlots* owner_ = nullptr;
    };

    Ticket try_take() {
        std::size_t now = used_.load();
        do {
            if (now >= limit_) return Ticket();
        } while (!used_.compare_exchange_weak(now, now + 1));
        return Ticket(this);
    }

    std::string refusal() const;
    std::size_t limit() const { return limit_; }
    std::size_t in_use() const { return used_.load(); }

private:
    std::string_view what_;
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// 8 + 4 + 4 + 4 + 1 of the blocking pool's 32 threads: at least 11 stay for recording's own work.
// Exports, remuxes and transcodes (ffmpeg, possibly reading a slow address for many minutes).
inline JobSlots media_jobs{"exports and conversions", 8};
// Uploads and live-stream parts to the service.
inline JobSlots upload_jobs{"uploads", 4};
// Short looks at files and the desktop: probes, the overlay's status, the region picker.
inline JobSlots quick_jobs{"probes", 4};
// Byte reads of files for the page.
inline JobSlots read_jobs{"file reads", 4};
// Reads, probes and finishes run on the page's work pool, one thread for each slot.
static_assert(kPageWorkThreads == 8 + 4 + 4);
// HUD frames: one at a time, each bounded by the overlay's frame wait; a frame sent meanwhile is
// refused (the page sends the next one anyway), so a flood never queues up.
inline JobSlots overlay_jobs{"overlay frames", 1};

// Slots whose callers wait their turn, first come first served, instead of being refused: for work
// the user asked for and expects made (a clip). A waiting call holds no thread. Only a flood no user
// makes (more than `max_waiting` in line) is refused.
class QueuedJobSlots {
public:
    QueuedJobSlots(std::string_view what, std::size_t limit, std::size_t max_waiting)
        : what_(what), limit_(limit), max_waiting_(max_waiting) {}
    QueuedJobSlots(const QueuedJobSlots&) = delete;
    QueuedJobSlots& operator=(const QueuedJobSlots&) = delete;

    class Ticket {
    public:
        Ticket() = default;
        explicit Ticket(QueuedJobSlots* owner) : owner_(owner) {}
        Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (owner_) owner_->release();
        }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        QueuedJobSlots* owner_ = nullptr;
    };

    // A slot, once every call that came before has had one; the refusal when the line is full.
    Task<std::expected<Ticket, std::string>> take();

    std::size_t limit() const { return limit_; }
    std::size_t in_use() const;
    std::size_t waiting() const;

private:
    void release();

    std::string_view what_;
    std::size_t limit_;
    std::size_t max_waiting_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::uint64_t next_id_ = 0;
    std::list<std::uint64_t> line_;  // waiting calls, oldest first
};

// Looks through the recordings for the page (listings of the root, sidecars, sizes, deletes, the
// pending streams): one per thread of the page's look pool, the rest waiting their turn.
inline QueuedJobSlots library_jobs{"looks at the recordings", kPageLookThreads, 64};

// Buffer saves and clips, on the recorder's own pool: two of its four threads, so start and stop
// always find one free. A third save waits for one of the two to finish.
inline QueuedJobSlots clip_jobs{"buffer saves", 2, 64};

namespace detail {
template <class T>
struct is_text_expected : std::false_type {};
template <class T>
struct is_text_expected<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// Runs fn() on `pool` (the blocking pool unless told) for a page call whose job answers
// std::expected<T, std::string>, holding one of `slots` while it runs; refused at once when none
// is free. Resumes on the caller's executor, as run_blocking.
template <class F>
    requires detail::is_text_expected<std::invoke_result_t<F>>::value
auto run_page_job(JobSlots& slots, F fn, asio::thread_pool& pool = blocking_pool()) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto ticket = slots.try_take();
    if (!ticket) co_return R(std::unexpected(slots.refusal()));
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

// Runs fn() on `pool` in one of `slots`, waiting its turn for one; as run_page_job otherwise.
template <class F>
    requires detail::is_text_expected<std::invoke_result_t<F>>::value
auto run_queued_page_job(QueuedJobSlots& slots, F fn, asio::thread_pool& pool) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto ticket = co_await slots.take();
    if (!ticket) co_return R(std::unexpected(std::move(ticket.error())));
    co_return co_await asio::co_spawn(
        pool, [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

}  // namespace lorvek::core::runtime
