#include "core/runtime.hpp"
#include "core/recorder_pool.hpp"

#include <algorithm>
#include <csignal>
#include <latch>
#include <memory>
#include <thread>

#include "core/threads.hpp"

#include "core/log.hpp"

namespace lorvek::core::runtime {
namespace {

struct Pools {
    asio::thread_pool tasks{std::max<std::size_t>(2, std::thread::hardware_concurrency())};
    asio::thread_pool blocking{32};
    asio::thread_pool recorder{4};
};

Pools& pools() {
    // Leaked on purpose: the runtime runs until the process ends, and joining detached
    // long-lived tasks at exit would hang it.
    static Pools* p = new Pools();
    return *p;
}

}  // namespace

asio::thread_pool& task_pool() { return pools().tasks; }
asio::thread_pool& blocking_pool() { return pools().blocking; }
asio::thread_pool& recorder_pool() { return pools().recorder; }

namespace {

// A pool whose threads each lower themselves once: every one holds a setup job until all have one,
// so no thread takes two. Leaked as the others.
asio::thread_pool* lowered_pool(std::size_t threads, const char* name, int nice) {
    auto* made = new asio::thread_pool(threads);
    auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads) + 1);
    for (std::size_t i = 0; i < threads; ++i)
        asio::post(*made, [all, name, nice] {
            name_this_thread(name);
            lower_this_thread_priority(nice);
            all->arrive_and_wait();
        });
    all->arrive_and_wait();
    return made;
}

}  // namespace

asio::thread_pool& page_look_pool() {
    static asio::thread_pool* pool = lowered_pool(kPageLookThreads + kProcessLookThreads, "lorvek-looks", kPageWorkNice);
    return *pool;
}

asio::thread_pool& page_work_pool() {
    static asio::thread_pool* pool = lowered_pool(kPageWorkThreads, "lorvek-page", kPageWorkNice);
    return *pool;
}

namespace detail {
void report_escaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::target("lorvek_lib::runtime")->error("A detached task failed: {}", ex.what());
    } catch (...) {
        log::target("lorvek_lib::runtime")->error("A detached task failed");
    }
}
}  // namespace detail

void spawn_detached(Task<void> task) {
    asio::co_spawn(task_pool(), std::move(task), [](std::exception_ptr e) { detail::report_escaped(e); });
}

void post_task(std::function<void()> fn) {
    asio::post(task_pool(), [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            detail::report_escaped(std::current_exception());
        }
    });
}

}  // namespace lorvek::core::runtime
