// Where a recording's messages go while it runs: the notice ring (the last lines of ffmpeg's error
// stream, capture errors and audio reports), which explains a recorder that stopped on its own, and
// the list of audio warnings shown with the status.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/guarded.hpp"

namespace lorvek::commands::tools {

inline constexpr std::size_t kNoticeRingLines = 40;

using NoticeRing = core::Guarded<std::deque<std::string>>;
using AudioNotices = core::Guarded<std::vector<std::string>>;

// A request to end, which a thread looks at between its steps or waits for.
class StopRequest {
public:
    // Makes the request and wakes every wait for it.
    void set();
    bool is_set() const { return set_.load(); }
    // Waits at most `limit` for the request; true once it has been made.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable made_;
};

// Set to ask a recording's threads (the frame pump, each audio capture and feed) to end.
using StopFlag = std::shared_ptr<StopRequest>;

struct NoticeSinks {
    std::shared_ptr<NoticeRing> notices = std::make_shared<NoticeRing>();
    std::shared_ptr<AudioNotices> audio_notices = std::make_shared<AudioNotices>();
};

// Appends the line, dropping the oldest when the ring is full; a poisoned ring drops the line.
void push_recorder_notice(NoticeRing& ring, std::string line);

}  // namespace lorvek::commands::tools
