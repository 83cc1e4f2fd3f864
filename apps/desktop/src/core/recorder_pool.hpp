// Threads for the recorder's own blocking work (start, stop, the exit's stop) and nothing else: the
// page's calls fill the blocking pool at most, never this one.
#pragma once

#include "core/runtime.hpp"

namespace lorvek::core::runtime {

asio::thread_pool& recorder_pool();

// As run_blocking, on the recorder's own pool.
template <class F>
auto run_on_recorder_pool(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        recorder_pool(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

}  // namespace lorvek::core::runtime
