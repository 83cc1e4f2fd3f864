// The one process-wide async runtime (Boost.Asio): a task pool for coroutine tasks, a bounded pool
// for blocking work, and block_on for the exit path. Created on first use; never torn down, so
// detached tasks live until the process ends.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace lorvek::core::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Worker threads for tasks: max(2, hardware threads).
asio::thread_pool& task_pool();
// Threads for blocking work (child waits, file copies, joins): a fixed bound of 32.
asio::thread_pool& blocking_pool();
// Threads for the page's looks through the recordings (listings, sidecars: four) and at the running
// programs (the game's process: one), at the lowest priority (nice 19), so a flood of them never
// takes the processor from the recording or from recording control, which run at normal priority.
asio::thread_pool& page_look_pool();
inline constexpr std::size_t kPageLookThreads = 4;
inline constexpr std::size_t kProcessLookThreads = 1;
// Threads for the page's short jobs in refused-when-full slots (byte and text reads, probes, finishes
// of old captures), at nice 19 like the looks, and so the programs they start: one thread for each of
// those slots, so a job in a slot never waits for a thread. HUD frames stay at normal priority: the
// overlay shows beside a game that keeps the processor busy.
asio::thread_pool& page_work_pool();
inline constexpr std::size_t kPageWorkThreads = 16;
inline constexpr int kPageWorkNice = 19;
inline asio::any_io_executor task_executor() { return task_pool().get_executor(); }

// Starts a coroutine as a detached task on the task pool; an escaping exception is logged.
void spawn_detached(Task<void> task);
// Posts a plain function to the task pool, detached.
void post_task(std::function<void()> fn);

namespace detail {
void report_escaped(std::exception_ptr e);
}

// Inside a task: runs fn() on the blocking pool and resumes with its result (or its exception)
// on the task's own executor, so no task worker waits on blocking work.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    // use_awaitable resumes this coroutine on its own executor once the job is done.
    co_return co_await asio::co_spawn(
        blocking_pool(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

// Runs a task to its end on the runtime and waits on the calling thread (never call it from a
// task-pool thread). Exceptions are rethrown here.
template <class T>
T block_on(Task<T> task) {
    auto future = asio::co_spawn(task_pool(), std::move(task), asio::use_future);
    return future.get();
}

}  // namespace lorvek::core::runtime
