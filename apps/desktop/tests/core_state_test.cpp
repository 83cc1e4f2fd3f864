/*
 * Covers two pieces of shared-state plumbing. Guarded lets callers reach its value through with,
 * lock or snapshot, and refuses all three once a holder has thrown. The runtime tests send
 * blocking work from coroutines to other threads and bring results or exceptions back through
 * block_on, futures or a promise.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/guarded.hpp"
#include "core/runtime.hpp"

using lorvek::core::Guarded;
using lorvek::core::kPoisonedLock;
namespace rt = lorvek::core::runtime;

TEST(Guarded, AnExceptionInsideAHolderPoisonsTheRecord) {
    Guarded<std::vector<int>> g({1});
    ASSERT_TRUE(g.with([](auto& v) { v.push_back(2); }));
    // The exception reaches the caller unchanged, and the half-done change (3 is already pushed)
    // is why later access is refused.
    EXPECT_THROW(g.with([](auto& v) {
        v.push_back(3);
        throw std::runtime_error("boom");
    }), std::runtime_error);
    EXPECT_TRUE(g.is_poisoned());
    auto again = g.with([](auto& v) { return v.size(); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kPoisonedLock);
    EXPECT_EQ(g.snapshot().error(), kPoisonedLock);
    EXPECT_EQ(g.lock().error(), "poisoned lock: another task failed inside");
}

TEST(Guarded, AHeldLockReleasedNormallyDoesNotPoison) {
    Guarded<int> g(5);
    {
        auto held = g.lock();
        ASSERT_TRUE(held);
        **held = 6;
    }
    // Taking the lock while another exception unwinds (e.g. in a destructor) is not a failure
    // inside the section.
    try {
        // t is destroyed while "outside" unwinds, so with starts when an exception is already in
        // flight. Merely asking whether one is in flight would wrongly poison the record; only one
        // that leaves the section counts.
        struct Taker { Guarded<int>& g; ~Taker() { (void)g.with([](int& v) { ++v; }); } } t{g};
        throw std::runtime_error("outside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.is_poisoned());
    // 5 was set to 6 through the held lock, then raised to 7 by the destructor.
    EXPECT_EQ(g.snapshot().value(), 7);
}

TEST(Runtime, RunBlockingDoesNotHoldTaskWorkers) {
    // More simultaneous blocking jobs than task workers: all must be in flight at once.
    const int jobs = static_cast<int>(std::thread::hardware_concurrency()) + 4;
    std::atomic<int> inside{0}, peak{0};
    // The coroutine reaches its captures through this closure, so task and both counters must
    // outlive the jobs; the futures are waited on below for that reason too.
    auto task = [&]() -> rt::Task<int> {
        co_return co_await rt::run_blocking([&] {
            int now = ++inside;
            int prev = peak.load();
            // Raises peak to now if it is larger. A failed exchange reloads prev, so the loop ends
            // once another job has recorded an equal or higher count.
            while (now > prev && !peak.compare_exchange_weak(prev, now)) {}
            // Each job stays until all have been seen inside together. The 30-second bound turns a
            // pool that is too small into a failed check instead of a hang.
            for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 peak.load() < jobs && std::chrono::steady_clock::now() < bound;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            --inside;
            return 1;
        });
    };
    std::vector<std::future<int>> results;
    for (int i = 0; i < jobs; ++i)
        results.push_back(boost::asio::co_spawn(rt::task_pool(), task(), boost::asio::use_future));
    int sum = 0;
    for (auto& f : results) sum += f.get();
    EXPECT_EQ(sum, jobs);
    EXPECT_EQ(peak.load(), jobs);
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
    auto value = []() -> rt::Task<std::string> {
        auto on_blocking = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
        // The second get_id runs after the await has resumed, so "moved" means the blocking call
        // ran on a different thread from the coroutine.
        co_return on_blocking != std::this_thread::get_id() ? "moved" : "same";
    };
    EXPECT_EQ(rt::block_on(value()), "moved");
    auto failing = []() -> rt::Task<void> {
        co_await rt::run_blocking([] { throw std::runtime_error("blocking failed"); });
    };
    EXPECT_THROW(rt::block_on(failing()), std::runtime_error);
}

TEST(Runtime, DetachedTasksRun) {
    std::promise<void> done;
    // The promise is passed as a parameter, not captured: the temporary closure dies at the end of
    // this statement while the coroutine may still be running.
    rt::spawn_detached([](std::promise<void>& p) -> rt::Task<void> {
        co_await rt::run_blocking([] {});
        p.set_value();
    }(done));
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
