// Thread-level helpers the back end's own threads use.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

namespace lorvek::core {

// Names the calling thread for ps, top and debuggers; the system keeps the first 15 bytes.
void name_this_thread(std::string_view name);

// Lowers the calling thread's priority to nice `nice` (one way: it cannot be raised again).
void lower_this_thread_priority(int nice);

// Runs `fn` on a new thread named `name` with a stack of `stack_bytes`, and waits for it. An
// exception from `fn` comes back out of this call; the error is the errno of a thread that could
// not be created (then `fn` never ran).
std::expected<void, int> run_on_large_stack(std::size_t stack_bytes, std::string_view name,
                                            const std::function<void()>& fn);

}  // namespace lorvek::core
