// Work handed to the main thread (the GTK loop) from any thread.
#pragma once

#include <functional>

namespace lorvek::shell {

// Runs `fn` on the main thread at its next turn. Safe from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace lorvek::shell
