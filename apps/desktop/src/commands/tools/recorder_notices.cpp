/*
 * Implements a stop request that threads can wait on, and a bounded list of notices.
 */
#include "commands/tools/recorder_notices.hpp"

namespace lorvek::commands::tools {

void StopRequest::set() {
    {
        // Storing under the mutex keeps a waiter that has just checked the flag from missing the
        // wake-up.
        std::lock_guard lock(mutex_);
        set_.store(true);
    }
    made_.notify_all();
}

bool StopRequest::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return made_.wait_for(lock, limit, [this] { return set_.load(); });
}

void push_recorder_notice(NoticeRing& ring, std::string line) {
    (void)ring.with([&](std::deque<std::string>& lines) {
        if (lines.size() >= kNoticeRingLines) lines.pop_front();
        lines.push_back(std::move(line));
    });
}

}  // namespace lorvek::commands::tools
